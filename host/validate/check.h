// What one validator test found, as the test runs: errors fail the module,
// warnings (things a gauge may do on purpose) are reported and do not.
#pragma once

#include "validate/report/report.h"

#include <string>
#include <vector>

namespace panelhost::validate {

class Check {
public:
    void error(std::string what) { add({Severity::error, std::move(what)}); }
    void warn(std::string what) { add({Severity::warning, std::move(what)}); }
    void add(Finding finding);
    // An error that leaves nothing for the tests that build on this one to
    // check (the file is no PE image, the module does not load, the gauge
    // header cannot be read): they are reported blocked by this test.
    void fatal(std::string what) {
        error(std::move(what));
        stop();
    }
    // The same for errors already reported; meaningless without one.
    void stop() { stopped_ = true; }
    // Nothing in this module for the test to check (a gauge that reads no
    // token has no token to set at edge values); `why` says so.
    void skip(std::string why) { skipped_ = std::move(why); }
    // Context for the findings (the steps that led to a fault); no verdict.
    void note(std::string what) { notes_.push_back(std::move(what)); }
    const std::vector<std::string>& notes() const { return notes_; }

    // A test that meets a fault it cannot continue past (the module's state
    // is undefined after a runaway call) stops; the rest of its findings
    // would only repeat the first.
    bool failed() const { return errors_ > 0; }
    // Failed, and the tests that build on this one cannot run.
    bool stopped() const { return stopped_ && failed(); }
    const std::string& first_error() const { return first_error_; }
    const std::string& skipped() const { return skipped_; }
    const std::vector<Finding>& findings() const { return findings_; }
    std::size_t dropped() const { return dropped_; }    // findings beyond the kept ones

private:
    // A broken module can produce the same finding thousands of times (a
    // fuzz run, every cycle); the report keeps the first few and counts the
    // rest.
    static constexpr std::size_t kKeep = 8;

    std::vector<Finding> findings_;
    std::vector<std::string> notes_;
    std::string first_error_, skipped_;
    bool stopped_ = false;
    std::size_t errors_ = 0;
    std::size_t dropped_ = 0;
};

// Reports `findings` into a check as they are.
void report(const std::vector<Finding>& findings, Check& check);

}  // namespace panelhost::validate
