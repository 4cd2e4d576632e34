/*
 * Turns text into a token's value and a "TOKEN=VALUE" text into a token number and that value,
 * returning usage errors that quote the text. parse_value handles the special words, then strips a
 * sign, a 0x prefix, an f or l suffix and the ' separators itself, because std::from_chars accepts
 * none of these. It checks which characters remain, then hands them to from_chars.
 * parse_assignment splits at the first '=', reads the token as a plain decimal number and passes
 * the rest to parse_value.
 */
#include "panel/token_store.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/strings.h"

namespace panelhost::panel {

namespace {

// The check for a digit on either side of a ' separator. Letters a to f count as digits only when
// the literal is hexadecimal.
bool is_digit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

Result<double> parse_value(std::string_view text) {
    auto bad = [&](const char* why) { return fail(ErrorKind::usage, "bad value \"" + std::string(text) + "\" (" + why + ")"); };
    std::string s = lower(text);
    // These words are compared after lower-casing, so "NaN" and "INF" are accepted. "-nan" is not
    // among them: its letters then fail the character check below.
    if (s == "nan" || s == "+nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    if (s.empty()) return bad("empty");

    std::size_t at = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        at = 1;
    }
    // The text is already lower-case here, so "0X" counts as a prefix too. For example, "-0x1.8p1"
    // leaves negative set and body "1.8p1".
    bool hex = s.compare(at, 2, "0x") == 0;
    if (hex) at += 2;
    std::string body = s.substr(at);

    // Suffix: f rounds to float, l is long double (the value is a double
    // anyway). In a hexadecimal literal f is a digit unless an exponent
    // (p) came before it.
    bool to_float = false;
    // In "0x1f" the f stays a digit (value 31), because there is no p. In "0x1p4f" and "2.5f" the
    // f is a suffix. A trailing l in a hexadecimal literal without p is kept, and the character
    // check then refuses it.
    if (!body.empty() && (body.back() == 'f' || body.back() == 'l') &&
        (!hex || body.find('p') != std::string::npos)) {
        to_float = body.back() == 'f';
        body.pop_back();
    }
    // Digit separators: a ' between two digits.
    std::string digits;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\'') {
            // "1'000" passes. "'1", "1'", "1''0" and "1'.5" are refused, because each ' needs a
            // digit on both sides.
            if (i == 0 || i + 1 == body.size() || !is_digit(body[i - 1], hex) || !is_digit(body[i + 1], hex))
                return bad("misplaced digit separator");
            continue;
        }
        digits.push_back(body[i]);
    }
    // A second sign, as in "+-1" or "0x-1", is refused here; the one sign allowed was taken off
    // above.
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return bad("not a number");
    // Only these characters may remain, so words such as "inf" inside a longer literal never reach
    // from_chars.
    if (!hex && digits.find_first_not_of("0123456789.e+-") != std::string::npos) return bad("not a number");
    if (hex && digits.find_first_not_of("0123456789abcdef.p+-") != std::string::npos) return bad("not a number");

    double v = 0.0;
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    // With chars_format::hex, from_chars expects no "0x", which is why the prefix was removed. The
    // whole of `digits` must be consumed.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
    // For example, "1e400" does not fit a double.
    if (ec == std::errc::result_out_of_range) return bad("out of range");
    if (ec != std::errc() || end != digits.data() + digits.size()) return bad("not a number");
    // The f suffix rounds to the nearest float. A value beyond float's range, such as "1e39f", is
    // refused.
    if (to_float) {
        float f = static_cast<float>(v);
        if (std::isinf(f) && !std::isinf(v)) return bad("out of range for float");
        v = f;
    }
    // The sign goes on last, so "-0" yields -0.0.
    return negative ? -v : v;
}

Result<std::pair<std::uint32_t, double>> parse_assignment(std::string_view text) {
    auto eq = text.find('=');
    // An empty token ("=5") or a text with no '=' is refused. Everything after the first '=' is
    // the value, so "3=1=2" fails in parse_value.
    if (eq == std::string_view::npos || eq == 0)
        return fail(ErrorKind::usage, "bad assignment \"" + std::string(text) + "\": expected " + std::string(kAssignmentForm));
    std::string_view token = text.substr(0, eq);
    std::uint32_t t = 0;
    // The token is decimal only, and from_chars takes no '+', so "+5=1" and "0x5=1" are refused.
    // For example, "7=0x1p3" gives {7, 8.0}.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), t, 10);
    if (ec != std::errc() || end != token.data() + token.size())
        return fail(ErrorKind::usage, "bad token \"" + std::string(token) + "\": expected " + std::string(kAssignmentForm));
    auto v = parse_value(text.substr(eq + 1));
    // parse_value's own message is kept, followed by the accepted form.
    if (!v) return fail(ErrorKind::usage, v.error().message + ": expected " + std::string(kAssignmentForm));
    return std::pair{t, *v};
}

}  // namespace panelhost::panel
