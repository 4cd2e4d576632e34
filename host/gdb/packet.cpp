/*
 * Reads and builds the Remote Serial Protocol's framing. PacketReader::next runs a four-state
 * machine over incoming bytes, keeping a running modulo-256 sum of the payload as it arrives and
 * comparing it with the two hex digits after '#'. Its state persists between calls, so a packet
 * split across reads completes on a later call. frame() computes the same sum for outgoing
 * payloads, and escape_binary and unescape_binary apply the '}' XOR 0x20 escape in each direction.
 */
#include "gdb/packet.h"

#include <fmt/format.h>

namespace panelhost::gdb {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns at most one event per call and advances `input` past exactly the bytes it consumed, so
// the caller calls again with what is left.
std::optional<Event> PacketReader::next(std::string_view& input) {
    while (!input.empty()) {
        char c = input.front();
        input.remove_prefix(1);
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::payload;
                payload_.clear();
                overflow_ = false;
                sum_ = 0;
            } else if (c == '+') {
                return Event{Event::Kind::ack, {}};
            } else if (c == '-') {
                return Event{Event::Kind::nack, {}};
            } else if (c == '\x03') {
                return Event{Event::Kind::interrupt, {}};
            }
            break;   // anything else between packets is noise
        case State::payload:
            if (c == '#') {
                state_ = State::checksum1;
            } else if (c == '$') {
                payload_.clear();   // the packet before was cut short
                overflow_ = false;
                sum_ = 0;
            } else {
                // Every payload byte is summed, even past kMaxPacket, wrapping at 256: "$OK#9a"
                // checks because 'O' (0x4f) plus 'K' (0x4b) is 0x9a.
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (payload_.size() < kMaxPacket) {
                    payload_ += c;
                } else {
                    // The payload stops growing, but the reader still waits for '#' and two
                    // digits, so the whole oversized packet is consumed and reported once as
                    // too_long.
                    overflow_ = true;
                }
            }
            break;
        case State::checksum1:
            checksum_[0] = c;
            state_ = State::checksum2;
            break;
        case State::checksum2: {
            checksum_[1] = c;
            state_ = State::idle;
            // A non-hex digit yields -1, which always fails the check.
            int hi = hex_digit(checksum_[0]), lo = hex_digit(checksum_[1]);
            Event event;
            if (overflow_) {
                event.kind = Event::Kind::too_long;
            } else if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum_) {
                event.kind = Event::Kind::bad_checksum;
            } else {
                event.kind = Event::Kind::packet;
                event.payload = std::move(payload_);
            }
            // Leaves the buffer empty after a move or a rejected packet, ready for the next '$'.
            payload_.clear();
            return event;
        }
        }
    }
    return std::nullopt;
}

std::string frame(std::string_view payload) {
    std::uint8_t sum = 0;
    for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    // "{:02x}" pads to two lowercase digits: a sum of 5 is written "05".
    return fmt::format("${}#{:02x}", payload, sum);
}

std::string escape_binary(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            // For example '#' (0x23) becomes '}' then 0x03.
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '}') {
            out += bytes[i];
            continue;
        }
        // A '}' that is the last byte has nothing to unescape.
        if (++i == bytes.size()) return std::nullopt;
        out += static_cast<char>(bytes[i] ^ 0x20);
    }
    return out;
}

}  // namespace panelhost::gdb
