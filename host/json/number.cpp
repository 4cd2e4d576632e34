#include "json/number.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "json/json.h"

namespace panelhost::json {

namespace {

char* copy(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

// 10^0 to 10^22, each exact in a double (5^22 < 2^53).
constexpr int kMaxPower = 22;
constexpr std::array<double, kMaxPower + 1> kPowers = [] {
    std::array<double, kMaxPower + 1> p{};
    p[0] = 1.0;
    for (int i = 1; i <= kMaxPower; ++i) p[i] = p[i - 1] * 10.0;
    return p;
}();

// m * 10^x as a double and the exact rest (m below 2^53, |x| at most
// kMaxPower): the rounded product (or quotient) and what fma says it
// missed.
struct Split {
    double value, rest;
};
Split scaled(std::uint64_t m, int x) {
    const auto md = static_cast<double>(m);
    if (x >= 0) {
        const double power = kPowers[static_cast<std::size_t>(x)];
        const double product = md * power;
        return {product, std::fma(md, power, -product)};
    }
    const double divisor = kPowers[static_cast<std::size_t>(-x)];
    const double quotient = md / divisor;
    return {quotient, std::fma(-quotient, divisor, md) / divisor};
}

// m * 10^x - a, for m * 10^x close to a (within a part in 10^7), to a
// part in 2^52 of itself: m (of up to 17 digits) is taken as high * 10^9 +
// low where it needs more than 53 bits, each part scaled exactly but for
// its rest, and the (high) part's difference with `a` is exact, the two
// being this close. Nullopt where a power needed lies beyond kMaxPower.
std::optional<double> offset(std::uint64_t m, int x, double a) {
    if (x < -kMaxPower || x > kMaxPower) return std::nullopt;
    if (m < (std::uint64_t{1} << 53)) {
        const Split whole = scaled(m, x);
        return (whole.value - a) + whole.rest;
    }
    if (x + 9 > kMaxPower) return std::nullopt;
    const Split high = scaled(m / 1'000'000'000, x + 9), low = scaled(m % 1'000'000'000, x);
    return (high.value - a) + low.value + (high.rest + low.rest);
}

// The digits d1..dk of a value d1.d2..dk * 10^exponent, laid out as the
// library lays them out.
char* lay_out(char* at, const char* digits, int k, int exponent) {
    const int point = exponent + 1;   // digits before the decimal point
    if (k <= point && point <= 15) {
        at = copy(at, {digits, static_cast<std::size_t>(k)});
        std::memset(at, '0', static_cast<std::size_t>(point - k));
        return copy(at + (point - k), ".0");
    }
    if (0 < point && point <= 15) {
        at = copy(at, {digits, static_cast<std::size_t>(point)});
        *at++ = '.';
        return copy(at, {digits + point, static_cast<std::size_t>(k - point)});
    }
    if (-4 < point && point <= 0) {
        at = copy(at, "0.");
        std::memset(at, '0', static_cast<std::size_t>(-point));
        return copy(at - point, {digits, static_cast<std::size_t>(k)});
    }
    *at++ = digits[0];
    if (k > 1) {
        *at++ = '.';
        at = copy(at, {digits + 1, static_cast<std::size_t>(k - 1)});
    }
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    const int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) *at++ = '0';
    return std::to_chars(at, at + 4, e).ptr;
}

}  // namespace

char* write_number_without_library(char* at, double v) {
    if (v > -1e15 && v < 1e15) {
        const auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) == v) {
            if (whole == 0) return copy(at, std::signbit(v) ? "-0.0" : "0.0");
            at = std::to_chars(at, at + kMaxNumber, whole).ptr;
            return copy(at, ".0");
        }
    }
    const double a = std::fabs(v);
    if (!(a >= std::numeric_limits<double>::min()) || !(a <= std::numeric_limits<double>::max())) return nullptr;
    // The shortest digits, as "d.ddde+XX" (or "de+XX"); the first digit is
    // moved onto the point, so that the digits lie together from text + 1.
    char text[kMaxNumber];
    const char* const end = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific).ptr;
    // m: the digits as a whole number.
    const char* p = text + 1;
    auto m = static_cast<std::uint64_t>(text[0] - '0');
    if (*p == '.') {
        text[1] = text[0];
        for (++p; p < end && *p != 'e'; ++p) m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (p + 2 >= end) return nullptr;
    const char* const digits = text + 1 - (p == text + 1);
    const int k = static_cast<int>(p - digits);
    int exponent = 0;
    for (const char* e = p + 2; e < end; ++e) exponent = exponent * 10 + (*e - '0');
    if (p[1] == '-') exponent = -exponent;
    // How far m * 10^x lies from the value: it must lie inside the value's
    // rounding interval (half the gap to the neighbouring double on that
    // side), and nearer the value than any other number of as many digits
    // (half their step), each by more than the library's search can be off
    // (a few parts in 2^62 of the value: 2^-59 of it is allowed for).
    const int x = exponent - (k - 1);
    const auto off = offset(m, x, a);
    if (!off) return nullptr;
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const double gap = *off >= 0 ? std::bit_cast<double>(bits + 1) - a : a - std::bit_cast<double>(bits - 1);
    const double step = x >= 0 ? kPowers[static_cast<std::size_t>(x)] : 1.0 / kPowers[static_cast<std::size_t>(-x)];
    const double distance = std::fabs(*off), margin = a * 0x1p-59;
    if (distance > gap / 2 - margin || distance > step / 2 - margin) return nullptr;
    if (std::signbit(v)) *at++ = '-';
    return lay_out(at, digits, k, exponent);
}

char* write_number(char* at, double v) {
    if (char* end = write_number_without_library(at, v)) return end;
    const std::string text = Json(v).dump();
    return copy(at, text);
}

}  // namespace panelhost::json
