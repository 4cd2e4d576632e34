/*
 * Decodes untrusted bytes as strict UTF-8, one sequence at a time, and checks each code point
 * against a printable set. escape() keeps printable sequences and writes every byte of the rest as
 * \xNN. is_printable makes the same decisions but only reports whether any byte would change.
 * escape_xml works on escape()'s valid UTF-8 output, escaping two more code points and adding the
 * markup entities.
 */
#include "text/untrusted.h"

#include <cstdint>

namespace panelhost::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not one (truncated, overlong, surrogate, > U+10FFFF).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    const std::uint8_t lead = b(0);
    std::size_t n = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    // Leads C0 and C1 could only start overlong two-byte forms, and leads above F4 could only
    // start code points past U+10FFFF, so both fail here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut short at the end never reads
    // past the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Example: E2 82 AC builds 0x20AC, a valid three-byte sequence. E0 80 80 builds 0, which is
    // below 0x800, so it is overlong and rejected.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;               // C0, DEL
    if (cp >= 0x80 && cp <= 0x9F) return false;              // C1 (0x9B is CSI)
    if (cp == 0x200B || cp == 0x200E || cp == 0x200F) return false;   // zero width, LRM, RLM
    if (cp >= 0x202A && cp <= 0x202E) return false;          // bidirectional embeddings, overrides
    if (cp >= 0x2066 && cp <= 0x2069) return false;          // bidirectional isolates
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    return true;
}

void put_escaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        const auto u = static_cast<std::uint8_t>(c);
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
}

}  // namespace

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(bytes, i, cp);
        // An invalid byte is escaped alone and decoding restarts at the next byte, so one bad lead
        // cannot swallow the valid text after it.
        if (n == 0) {
            put_escaped(out, bytes.substr(i, 1));
            ++i;
        } else if (!printable(cp)) {
            put_escaped(out, bytes.substr(i, n));
            i += n;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string escape_xml(std::string_view bytes) {
    // Because s is valid UTF-8, an EF byte here is always a lead, so the three-byte match cannot
    // start inside another sequence. The \xNN text that escape() wrote holds no markup characters.
    const std::string s = escape(bytes);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
        if (c == '\xef' && i + 2 < s.size() && s[i + 1] == '\xbf' && (s[i + 2] == '\xbe' || s[i + 2] == '\xbf')) {
            out += s[i + 2] == '\xbe' ? "\\xef\\xbf\\xbe" : "\\xef\\xbf\\xbf";
            i += 2;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

bool is_printable(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(bytes, i, cp);
        if (n == 0 || !printable(cp)) return false;
        i += n;
    }
    return true;
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto u = static_cast<std::uint8_t>(c);
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
    return out;
}

}  // namespace panelhost::text
