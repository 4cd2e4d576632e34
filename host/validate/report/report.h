// What `panelhost validate` found, as a value: per module file and pass, the
// seed and each test's id, level, status, duration and findings. The
// printers (format.h) turn it into text, JSON or JUnit XML; nothing else
// reads it back from text.
//
// Strings that came from a module (names, bytes quoted in findings) are
// kept as the module gave them: the printers escape them for the terminal,
// the JSON document and the XML file alike.
#pragma once

#include "base/exit_code.h"
#include "emu/machine.h"
#include "base/fault.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::validate {

// Errors fail the module; warnings (things a gauge may do on purpose) are
// reported and do not.
enum class Severity { warning, error };

struct Finding {
    Severity severity = Severity::error;
    std::string message;               // what was seen, where, with which inputs
    std::optional<emu::Fault> fault;   // the guest fault it was made from, if any
    // What makes two findings one root cause, for a finding not made from
    // a fault (a stray write: the instruction's and the address's places);
    // a fault's is its own (cause_of()). Empty: a finding of its own.
    std::string cause;
    // The source line of the instruction the finding is about (a fault's,
    // a stray write's), when the module's debug copy names it.
    std::optional<emu::SourceLine> source;
    // The later tests of the pass that met the same cause: the finding is
    // reported once, by the first test, and lists them (group_findings()).
    std::vector<std::string> also_in;
};

// What two findings share when they have one root cause: the kind, the
// module and the instruction's place in it (an RVA, so that a module loaded
// elsewhere gives the same), and the place of the address it touched.
// Empty for a finding that stands for itself.
std::string cause_of(const Finding& finding);

enum class Status {
    pass,      // checked, nothing found
    warn,      // checked, warnings only
    fail,      // checked, errors found
    skip,      // nothing to check in this module (the reason says why)
    blocked,   // a prerequisite failed in a way that leaves nothing to check
};
std::string_view to_string(Status status);
std::string_view to_string(Severity severity);

struct TestResult {
    std::string id;                    // "life/references"
    int level = 1;
    std::string checks;                // one line: what the test checks
    Status status = Status::pass;
    std::chrono::microseconds duration{0};   // the scenarios it ran first included
    std::vector<Finding> findings;     // the first few
    std::size_t more_findings = 0;     // like these, not kept
    std::vector<std::string> notes;    // context for the findings: no verdict
    std::string blocked_by;            // blocked: the test that failed first
    std::string reason;                // blocked or skip: why (a blocking test's first error)
    std::string reproduce;             // fail: the command that runs this test alone with this seed
};

// The reproduce command under gdb: the same with this option, which waits
// for gdb on a free port and says which.
inline constexpr std::string_view kDebugOption = "--gdb 0";

struct Counts {
    int passed = 0, failed = 0, warned = 0, skipped = 0, blocked = 0;
    void add(Status status);
    Counts& operator+=(const Counts& other);
    friend bool operator==(const Counts&, const Counts&) = default;
};

struct PassReport {
    std::uint64_t seed = 0;
    std::vector<TestResult> tests;     // the selected tests, in running order
    Counts counts() const;
    // One root cause, one finding: an error whose cause an earlier test of
    // the pass already reported (within one test, the other steps that met
    // it are counted in more_findings) (a wild write that trips the life, value,
    // fuzz and endurance tests alike) is dropped, and the earlier finding
    // lists the test (also_in). A failed test left without an error of its
    // own is blocked by the test that reported its cause. The exit code
    // stays: a blocked test fails the module as a failed one does.
    void group_findings();
    // Same statuses, findings, notes and reasons, test by test; durations,
    // the seed and the reproduce commands aside.
    bool same_results(const PassReport& other) const;
};

struct ModuleReport {
    std::string file;                  // as given on the command line
    int level = 0;                     // levels 1..level were selected
    std::vector<std::string> only;     // of those, the tests matching these patterns (none: all)
    std::vector<std::string> skip;     // and not these
    std::optional<std::string> error;  // the validator could not run on it (unreadable file)
    std::vector<PassReport> passes;
    Counts counts() const;
};

struct Report {
    // Version of the JSON form; raised whenever a field changes meaning or
    // goes away (new fields may appear without it).
    static constexpr int kFormatVersion = 1;
    std::vector<ModuleReport> modules;
    Counts counts() const;
};

// The command's exit code for a module: ok when every test passed (warnings
// allowed, skips too), module_failed when a test failed or was blocked,
// could_not_run when it could not be validated; for the whole report, the
// worst of its modules'.
ExitCode exit_code(const ModuleReport& module);
ExitCode exit_code(const Report& report);

// A test as `--list` shows it.
struct ListedTest {
    std::string id;
    int level = 1;
    std::string checks;
    std::vector<std::string> prerequisites;   // run first when needed
};

}  // namespace panelhost::validate
