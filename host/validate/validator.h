// `panelhost validate`: loads gauge modules, drives each through every state
// the host can reach and names what it does wrong, as a report
// (validate/report/report.h) that the printers turn into documents.
#pragma once

#include "base/error.h"
#include "validate/options.h"
#include "validate/report/report.h"

#include <functional>
#include <vector>

namespace panelhost::validate {

// Runs the selected tests on each module, options.repeat times; the
// prerequisites of a selected test run too, and only selected tests are
// reported. `done`, when given, sees each module's report as soon as it is
// complete. An error when the validator cannot run at all (options out of
// range, a pattern matching no test, a library folder without the
// library); a module file that cannot be read is reported in its place.
Result<Report> run(const Options& options, const std::function<void(const ModuleReport&)>& done = {});

// The tests the options select, in running order.
Result<std::vector<ListedTest>> list(const Options& options);

}  // namespace panelhost::validate
