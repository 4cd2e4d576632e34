// A finite 64-bit float as JSON text, byte for byte what the JSON library's
// dump() writes for the same value: the shortest digits that read back as
// the value, fixed notation for magnitudes from 10^-5 to below 10^15 (a
// whole number with ".0"), otherwise one digit, the others after a point,
// and an exponent of at least two digits ("1e+15", "1.5e-07", "-0.0").
//
// The library's digit search (Grisu2) finds the shortest digits for
// nearly every value, but not all: about one random double in a thousand
// gets 17 digits where 16 would do, or a last digit one off the nearest,
// and so do some short decimals that lie exactly halfway between two
// doubles. Its search is off by a few parts in 2^62 of the value. So the
// shortest digits std::to_chars gives are written here where they lie
// inside the value's rounding interval (half the gap to the neighbouring
// double) and nearer the value than any other number of as many digits
// (half their step), each by more than that: the library finds the same
// digits then. Any other value (and subnormals, and exponents beyond
// 10^±22) is written by the library itself, through its public dump(). A
// whole number below 10^15 in magnitude is its own shortest form and is
// written without a search.
#pragma once

#include <cstddef>

namespace panelhost::json {

// Room write_number() needs: a sign, 17 digits, a point, "e-308".
inline constexpr std::size_t kMaxNumber = 32;

// Writes finite `v` at `at` (kMaxNumber bytes of room) and returns the end.
char* write_number(char* at, double v);

// The same for a value whose digits std::to_chars gives as the library's
// (the cases above); nullptr, writing nothing, for any other.
char* write_number_without_library(char* at, double v);

}  // namespace panelhost::json
