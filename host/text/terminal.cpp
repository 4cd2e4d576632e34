/*
 * Collects what a stream writes into pending_ under one mutex and writes it to the descriptor in
 * escaped pieces. Each complete line goes through escape() on its own and is rejoined with a raw
 * newline, so line ends survive while other control bytes are escaped. Text goes out on a newline
 * when line buffered, when 64 KiB is held, or on sync and destruction.
 */
#include "text/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "text/untrusted.h"

namespace panelhost::text {

namespace {

// Text held before it is written, unless a line ends first.
constexpr std::size_t kHeld = 64 * 1024;

// How many bytes at the end of `s` may begin a UTF-8 sequence that the next
// write completes: a lead byte and fewer continuation bytes than it needs.
std::size_t unfinished_tail(const std::string& s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<std::uint8_t>(s[n - back]);
        if ((b & 0xC0) == 0x80) continue;   // a continuation byte: look further back
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // Example: a tail E2 82 reaches the lead E2 at back 2; E2 needs 3 bytes, so 2 are held
        // back. A complete E2 82 AC gives 0.
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

TerminalBuffer::TerminalBuffer(int fd, bool line_buffered) : fd_(fd), line_buffered_(line_buffered) {}

TerminalBuffer::~TerminalBuffer() {
    std::lock_guard lock(mutex_);
    drain(true);
}

int TerminalBuffer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// An eof argument carries no character and is answered as success.
TerminalBuffer::int_type TerminalBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize TerminalBuffer::xsputn(const char* s, std::streamsize n) {
    std::lock_guard lock(mutex_);
    const std::string_view added(s, static_cast<std::size_t>(n));
    pending_.append(added);
    if (pending_.size() >= kHeld) {
        drain(false);
        // There is no newline in 64 KiB of text, so all of it is written except an unfinished
        // UTF-8 tail, and pending_ cannot grow without bound.
        if (pending_.size() >= kHeld) drain(true);   // one long line
    } else if (line_buffered_ && added.find('\n') != std::string_view::npos) {
        drain(false);
    }
    return n;
}

int TerminalBuffer::sync() {
    std::lock_guard lock(mutex_);
    drain(true);
    return error_ == 0 ? 0 : -1;
}

void TerminalBuffer::drain(bool everything) {
    std::size_t end = pending_.rfind('\n');
    end = end == std::string::npos ? 0 : end + 1;
    // Holding back a split sequence keeps escape() from turning the first bytes of a valid
    // character into \xNN before the rest of it arrives.
    if (everything) end = pending_.size() - unfinished_tail(pending_);
    if (end == 0) return;
    std::string out;
    out.reserve(end);
    for (std::size_t at = 0; at < end;) {
        const std::size_t line_end = std::min(pending_.find('\n', at), end);
        // Escaping line by line keeps each newline from becoming \x0a. With pending_ "ab\ncd" and
        // everything false, end is 3: "ab" is escaped, a raw newline is added, and "cd" stays
        // held.
        out += escape(std::string_view(pending_).substr(at, line_end - at));
        if (line_end < end) out += '\n';
        at = line_end + 1;
    }
    pending_.erase(0, end);
    put(out);
}

void TerminalBuffer::put(const std::string& bytes) {
    std::size_t at = 0;
    // Stops at the first failure. error_ keeps that errno and later text is dropped; EINTR
    // retries, and a write of zero bytes counts as EIO.
    while (at < bytes.size() && error_ == 0) {
        const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = errno;
        else if (n == 0) error_ = EIO;
        else at += static_cast<std::size_t>(n);
    }
}

}  // namespace panelhost::text
