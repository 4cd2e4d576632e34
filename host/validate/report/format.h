// The validator's report and test list as documents: text for a person,
// JSON for scripts, JUnit XML for CI systems. Module strings are escaped on
// the way out of each: printable UTF-8 stays, other bytes become \xNN (JSON
// adds `<field>_hex` with the raw bytes; XML escapes its markup characters
// besides), so every document is well formed whatever the module holds.
//
// Durations appear in JSON ("duration_us") and JUnit ("time"), where CI
// systems read them, and never in the text form, which a seed replays byte
// for byte.
#pragma once

#include "validate/report/report.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::validate {

// Text. One module: its header line, then per pass the seed and each test
// with its status, findings and notes, and for a failure the command that
// reproduces it. A pass after the first whose results are the same as the
// first's is one line.
void print_text(const ModuleReport& module, std::ostream& out);
// The closing lines: one counts line per module when there are several,
// the counts line "N passed, M failed, W warned, S skipped, B blocked" of
// all tests, then "N passed, M failed" alone, a warned test counted as
// passed (CI readers look for this last line).
void print_summary(const Report& report, std::ostream& out);
// Every module, then the summary.
void print_text(const Report& report, std::ostream& out);

// The whole report as one JSON document, with "format_version".
std::string to_json(const Report& report, int indent = 2);

// JUnit XML: one <testsuite> per module and pass, one <testcase> per test;
// a failure is <failure>, skip and blocked are <skipped>, a warning is a
// pass with its warnings in <system-out>, a module that could not be
// validated one <error>.
std::string to_junit(const Report& report);

// `--list`.
void print_list_text(const std::vector<ListedTest>& tests, std::ostream& out);
std::string list_json(const std::vector<ListedTest>& tests, int indent = 2);

}  // namespace panelhost::validate
