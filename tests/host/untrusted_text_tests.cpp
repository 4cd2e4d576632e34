// Module text on its way out: one table of bytes and what the terminal
// gets for them (text::escape), and the same bytes as a JSON field
// (json::put_text): the escaped text, the raw bytes as "<field>_hex"
// whenever escaping changed anything, and a document that is valid UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/untrusted.h"
#include "json/json.h"

namespace {

using namespace std::string_literals;
namespace text = panelhost::text;
namespace json = panelhost::json;

struct Row {
    std::string bytes;
    std::string shown;   // what escape() makes of them
};

// "\xNN" for each byte: how a byte that may not reach the terminal is shown.
std::string as_hex_escapes(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        char pair[5];
        std::snprintf(pair, sizeof pair, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += pair;
    }
    return out;
}

Row kept(std::string bytes) { return {bytes, bytes}; }
Row refused(std::string bytes) { return {bytes, as_hex_escapes(bytes)}; }

std::vector<Row> rows() {
    std::vector<Row> r = {
        kept(""),
        kept(" !~"),                       // the printable ASCII ends
        kept("Volts-Amperes Meter"),
        refused("\x7f"),                   // DEL

        // ---- valid multi-byte text passes unchanged, at the edges of each length
        kept("\xc2\xa0"),                  // U+00A0, the first code point after C1
        kept("\xc3\xa9t\xc3\xa9"),         // été
        kept("\xdf\xbf"),                  // U+07FF, the last of two bytes
        kept("\xe0\xa0\x80"),              // U+0800, the first of three
        kept("\xe2\x82\xac 5"),            // €
        kept("\xe6\x97\xa5\xe6\x9c\xac"),  // 日本
        kept("\xed\x9f\xbf"),              // U+D7FF, just below the surrogates
        kept("\xee\x80\x80"),              // U+E000, just above them
        kept("\xef\xbf\xbd"),              // U+FFFD
        kept("\xf0\x90\x80\x80"),          // U+10000, the first of four
        kept("\xf0\x9f\x98\x80"),          // 😀
        kept("\xf4\x8f\xbf\xbf"),          // U+10FFFF, the last code point

        // ---- overlong forms: a code point in more bytes than it needs
        refused("\xc0\x80"),               // NUL in two bytes
        refused("\xc0\xaf"),               // '/' in two bytes
        refused("\xc1\xbf"),               // U+007F in two bytes
        refused("\xe0\x80\xaf"),           // '/' in three bytes
        refused("\xe0\x9f\xbf"),           // U+07FF in three bytes
        refused("\xf0\x80\x80\xaf"),       // '/' in four bytes
        refused("\xf0\x8f\xbf\xbf"),       // U+FFFF in four bytes

        // ---- surrogates, which UTF-8 never encodes
        refused("\xed\xa0\x80"),           // U+D800
        refused("\xed\xaf\xbf"),           // U+DBFF
        refused("\xed\xb0\x80"),           // U+DC00
        refused("\xed\xbf\xbf"),           // U+DFFF
        refused("\xed\xa0\xbd\xed\xb8\x80"),   // a surrogate pair, as CESU-8 writes 😀

        // ---- past U+10FFFF, and lead bytes that start nothing
        refused("\xf4\x90\x80\x80"),       // U+110000
        refused("\xf5\x80\x80\x80"),
        refused("\xf7\xbf\xbf\xbf"),
        refused("\xf8\x88\x80\x80\x80"),   // the old five-byte form
        refused("\xfc\x84\x80\x80\x80\x80"),
        refused("\xfe"),
        refused("\xff"),

        // ---- continuation bytes alone, truncated sequences
        refused("\x80"),
        refused("\x9b"),                   // a one-byte CSI on terminals that read 8-bit controls
        refused("\xbf"),
        refused("\xc3"),                   // at the end of the text
        refused("\xe2\x82"),
        refused("\xf0\x9f\x98"),
        {"\xc3(", "\\xc3("},               // cut short by ASCII
        {"\xe2\x82x", "\\xe2\\x82x"},
        {"\xf0\x9f\x98 ", "\\xf0\\x9f\\x98 "},
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},   // a whole sequence after a cut one

        // ---- invisible code points that reorder or hide text
        refused("\xe2\x80\x8b"),           // U+200B zero width space
        refused("\xe2\x80\x8e"),           // U+200E left-to-right mark
        refused("\xe2\x80\x8f"),           // U+200F right-to-left mark
        refused("\xe2\x80\xa8"),           // U+2028 line separator
        refused("\xe2\x80\xa9"),           // U+2029 paragraph separator
        refused("\xe2\x80\xaa"),           // U+202A left-to-right embedding
        refused("\xe2\x80\xae"),           // U+202E right-to-left override
        refused("\xe2\x81\xa6"),           // U+2066 left-to-right isolate
        refused("\xe2\x81\xa9"),           // U+2069 pop directional isolate
        refused("\xef\xbb\xbf"),           // U+FEFF byte-order mark
        kept("\xe2\x80\xaf"),              // U+202F narrow no-break space, beside the overrides
        kept("\xe2\x81\xb0"),              // U+2070 superscript zero, beside the isolates

        // ---- in context: only the offending bytes change
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
        {"caf\xc3\xa9\x00"s, "caf\xc3\xa9\\x00"},
        {"\xe2\x80\xae" "txt.exe", "\\xe2\\x80\\xaetxt.exe"},
    };
    // Every C0 control and every C1 control (U+0080 to U+009F, two bytes each).
    for (int b = 0x00; b <= 0x1f; ++b) r.push_back(refused(std::string(1, static_cast<char>(b))));
    for (int b = 0x80; b <= 0x9f; ++b) r.push_back(refused(std::string{'\xc2', static_cast<char>(b)}));
    return r;
}

TEST(UntrustedText, TheTerminalGetsEachRowAsTheTableSays) {
    for (const Row& row : rows()) {
        SCOPED_TRACE("bytes " + text::hex_bytes(row.bytes));
        const std::string shown = text::escape(row.bytes);
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(text::is_printable(row.bytes), row.shown == row.bytes);
        // What it shows is printable as it stands: escaping it again changes nothing.
        EXPECT_TRUE(text::is_printable(shown));
        EXPECT_EQ(text::escape(shown), shown);
    }
}

TEST(UntrustedText, JsonHoldsTheEscapedTextAndTheRawBytesAsHex) {
    for (const Row& row : rows()) {
        SCOPED_TRACE("bytes " + text::hex_bytes(row.bytes));
        json::Json object = json::Json::object();
        json::put_text(object, "name", row.bytes);
        EXPECT_EQ(object["name"].get<std::string>(), row.shown);
        EXPECT_EQ(object.contains("name_hex"), row.shown != row.bytes);
        if (object.contains("name_hex")) {
            EXPECT_EQ(object["name_hex"].get<std::string>(), text::hex_bytes(row.bytes));
        }
        // Valid UTF-8 as it stands: the strict writer throws on anything else.
        std::string document;
        EXPECT_NO_THROW(document = object.dump());
        EXPECT_EQ(json::dump(object), document);
        const auto parsed = nlohmann::json::parse(document, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << document;
        if (!parsed.is_discarded()) {
            EXPECT_EQ(parsed["name"].get<std::string>(), row.shown);
        }
    }
}

TEST(UntrustedText, HexIsTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(text::hex_bytes(""), "");
    EXPECT_EQ(text::hex_bytes(std::string("\x00\x1b\x7f\x80\xff", 5)), "001b7f80ff");
}

}  // namespace
