// `panelhost inspect`: everything a module file and its records say,
// without running a life (one pre-update shows the module variables it
// looks up). The report is a JSON document; print_text() writes it for a
// person. Module text in it is escaped, its raw bytes kept as hex
// (json::put_text), so both forms are safe on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "trace/trace.h"

namespace panelhost::inspect {

struct Options {
    std::chrono::milliseconds timeout{5000};   // wall-clock time per guest call
    trace::Sink* trace = nullptr;              // also gets the host's events
};

Result<json::Json> report(const std::filesystem::path& file, const Options& options = {});
// The same for a module in memory, under a file name.
Result<json::Json> report(std::string name, std::vector<std::uint8_t> bytes, const Options& options = {});

// The report for a person: nested keys as indented lines, arrays of scalars
// on one line, every string escaped for the terminal.
void print_text(const json::Json& report, std::ostream& out, int indent = 0);

}  // namespace panelhost::inspect
