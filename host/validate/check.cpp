#include "validate/check.h"

namespace panelhost::validate {

void Check::add(Finding finding) {
    if (finding.severity == Severity::error) ++errors_;
    if (findings_.size() >= kKeep) {
        ++dropped_;
        return;
    }
    findings_.push_back(std::move(finding));
}

}  // namespace panelhost::validate
