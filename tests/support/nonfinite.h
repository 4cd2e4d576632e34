// The doubles a gauge must survive as inputs and results: not a number and
// the infinities.
#pragma once

#include <limits>

namespace support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace support
