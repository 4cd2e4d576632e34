/*
 * Puts the bytes through inspect's report with a JSON-lines trace sink, then checks everything
 * that would reach a user. Each line of the trace, the escaped error message, the JSON dump and
 * the text report must be printable, and the trace lines and the dump must parse as JSON; any
 * failure traps. The account names the dump's size and the number of trace events.
 */
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/inspect.h"
#include "target.h"
#include "text/untrusted.h"
#include "trace/trace.h"

namespace panelhost::fuzz {
namespace {

// Every line printable UTF-8: no control byte, no escape sequence, nothing
// invalid. A violation is a finding, so the fuzzer stops on it.
void terminal_safe(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (!text::is_printable(line)) __builtin_trap();
}

void parses(const std::string& document) {
    // The third argument turns off exceptions, so a parse failure comes back as a discarded value
    // instead.
    if (json::Json::parse(document, nullptr, false).is_discarded()) __builtin_trap();
}

}  // namespace

std::string output(Input bytes) {
    std::ostringstream trace_lines;
    trace::JsonLinesSink sink(trace_lines);
    auto report = inspect::report("fuzz.gau", std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                  {.timeout = std::chrono::milliseconds(2000), .trace = &sink});
    terminal_safe(trace_lines.str());
    std::istringstream each(trace_lines.str());
    std::size_t events = 0;
    // Each trace line counts as one event and must parse on its own.
    for (std::string line; std::getline(each, line); ++events) parses(line);
    if (!report) {
        // The message is escaped before it is checked, so only its escaped form has to be
        // printable.
        const std::string line = text::escape(report.error().message);
        terminal_safe(line);
        return "error: " + line;
    }
    const std::string document = json::dump(*report, 2);
    terminal_safe(document);
    parses(document);
    std::ostringstream text;
    inspect::print_text(*report, text);
    terminal_safe(text.str());
    return "report of " + std::to_string(document.size()) + " bytes, " + std::to_string(events) + " trace events";
}

}  // namespace panelhost::fuzz
