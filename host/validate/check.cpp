/*
 * Collects one test's findings, counting errors and keeping only the first few.
 */
#include "validate/check.h"

namespace panelhost::validate {

void Check::add(Finding finding) {
    // Errors count, and the first sets first_error, even when the finding itself is dropped.
    if (finding.severity == Severity::error && errors_++ == 0) first_error_ = finding.message;
    if (findings_.size() >= kKeep) {
        ++dropped_;
        return;
    }
    findings_.push_back(std::move(finding));
}

void report(const std::vector<Finding>& findings, Check& check) {
    for (const Finding& f : findings) check.add(f);
}

}  // namespace panelhost::validate
