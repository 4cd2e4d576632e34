#include "base/error.h"

namespace panelhost {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::input: return "input";
    case ErrorKind::usage: return "usage";
    case ErrorKind::malformed: return "malformed";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::limit: return "limit";
    case ErrorKind::refused: return "refused";
    case ErrorKind::fault: return "fault";
    case ErrorKind::state: return "state";
    case ErrorKind::output: return "output";
    case ErrorKind::mismatch: return "mismatch";
    case ErrorKind::internal: return "internal";
    }
    return "error";
}

}  // namespace panelhost
