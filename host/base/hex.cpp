/*
 * Formats numbers as lower-case hex after "0x"; digits 0 means no padding.
 */
#include "base/hex.h"

#include <fmt/format.h>

namespace panelhost {

std::string hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}x}", value, digits); }

}  // namespace panelhost
