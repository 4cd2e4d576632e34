// The GDB Remote Serial Protocol's framing: "$payload#cs" packets with a
// two-digit checksum (the payload's bytes summed modulo 256), '+' and '-'
// acknowledgements, and the single byte 0x03 that interrupts a running
// target. Bytes from the network are untrusted: a packet longer than
// kMaxPacket is dropped and said so, and no input grows memory beyond it.
//
// gdb escapes bytes inside binary data ('X' packets) as '}' followed by the
// byte XOR 0x20; unescape_binary() undoes that where a command carries
// binary data. Run-length encoding ("x*n") is something only a stub's
// replies may use; gdb never sends it, and this stub's replies do not use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace panelhost::gdb {

// The largest payload the stub takes (advertised as PacketSize in
// qSupported, so gdb splits memory writes to fit) and the most it sends in
// one reply's data.
inline constexpr std::size_t kMaxPacket = 0x1000;

// One thing read from the connection.
struct Event {
    enum class Kind {
        packet,       // a whole packet with a good checksum: `payload`
        bad_checksum, // a whole packet whose checksum did not match (or was not hex)
        too_long,     // a packet longer than kMaxPacket, dropped whole
        ack,          // '+'
        nack,         // '-': send the last reply again
        interrupt,    // 0x03
    };
    Kind kind = Kind::packet;
    std::string payload;
};

// Turns a byte stream into Events. Feed it bytes as they arrive and take
// events out; it keeps at most one partial packet of kMaxPacket bytes.
// Bytes outside a packet other than '+', '-' and 0x03 are ignored, and a
// '$' inside a packet starts a new one (the one before was cut short).
class PacketReader {
public:
    // Consumes input up to and including the next complete event. Returns
    // it, or nothing once `input` is used up (input.empty() then).
    std::optional<Event> next(std::string_view& input);

private:
    enum class State { idle, payload, checksum1, checksum2 };
    State state_ = State::idle;
    std::string payload_;
    bool overflow_ = false;
    std::uint8_t sum_ = 0;
    char checksum_[2] = {};
};

// The value of one hex digit, either case; -1 for anything else.
int hex_digit(char c);

// "$payload#cs". The payload must not hold '$', '#' or '}' (nor '*', which
// gdb would take for run-length encoding): hex text and the protocol's
// replies do not; binary data goes through escape_binary() first.
std::string frame(std::string_view payload);

// Binary data for a reply: '$', '#', '}' and '*' become '}' and the byte
// XOR 0x20.
std::string escape_binary(std::string_view bytes);
// The other way, for the data of an 'X' packet. Nothing when the data ends
// in a lone '}'.
std::optional<std::string> unescape_binary(std::string_view bytes);

}  // namespace panelhost::gdb
