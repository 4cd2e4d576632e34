// The protocol's framing: what a byte stream from the network becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/packet.h"

namespace {

using namespace panelhost::gdb;

// Every event of `input`, fed in pieces of `chunk` bytes, written
// "packet:<payload>", "bad", "long", "+", "-" or "^C".
std::vector<std::string> events(const std::string& input, std::size_t chunk = 1 << 20) {
    PacketReader reader;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        std::string_view piece = std::string_view(input).substr(at, chunk);
        while (auto e = reader.next(piece)) {
            switch (e->kind) {
            case Event::Kind::packet: out.push_back("packet:" + e->payload); break;
            case Event::Kind::bad_checksum: out.push_back("bad"); break;
            case Event::Kind::too_long: out.push_back("long"); break;
            case Event::Kind::ack: out.push_back("+"); break;
            case Event::Kind::nack: out.push_back("-"); break;
            case Event::Kind::interrupt: out.push_back("^C"); break;
            }
        }
        EXPECT_TRUE(piece.empty());
    }
    return out;
}

TEST(PacketReader, CutsTheStreamIntoEvents) {
    struct Case {
        std::string input;
        std::vector<std::string> expected;
    };
    const std::string big(kMaxPacket + 1, 'a');
    const std::string fits(kMaxPacket, 'a');
    const Case cases[] = {
        {"$g#67", {"packet:g"}},
        {"+$?#3f-", {"+", "packet:?", "-"}},
        {"$g#67$m0,4#fd", {"packet:g", "packet:m0,4"}},
        {"$g#6A", {"bad"}},                          // wrong sum, upper-case hex is fine
        {"$g#6g", {"bad"}},                          // checksum not hex
        {"$g#zz$g#67", {"bad", "packet:g"}},         // a bad packet does not spoil the next
        {"noise\r\n$g#67", {"packet:g"}},            // bytes between packets ignored
        {"\x03", {"^C"}},
        {"$m0,4$g#67", {"packet:g"}},                // '$' mid-packet: the cut one is dropped
        {"$#00", {"packet:"}},
        {"$" + big + "#00$g#67", {"long", "packet:g"}},
        {"$" + fits + "#" + frame(fits).substr(fits.size() + 2), {"packet:" + fits}},
        {"$X0,1:}]#", {}},                           // incomplete: nothing yet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events(c.input), c.expected) << c.input.substr(0, 40);
        EXPECT_EQ(events(c.input, 1), c.expected) << "byte by byte: " << c.input.substr(0, 40);
    }
}

TEST(PacketReader, TakesOnlyWhatItNeedsForOneEvent) {
    PacketReader reader;
    std::string_view input = "$g#67+";
    auto first = reader.next(input);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "g");
    EXPECT_EQ(input, "+");
}

TEST(Framing, ChecksumsAndEscapes) {
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    EXPECT_EQ(escape_binary("a$b#c}d*e"), "a}\x04" "b}\x03" "c}]d}\x0a" "e");
    // Round trip of every byte value.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(unescape_binary(escape_binary(all)), all);
    EXPECT_FALSE(unescape_binary("ab}"));
    EXPECT_EQ(unescape_binary("}]"), "}");
}

}  // namespace
