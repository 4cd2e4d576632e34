/*
 * Turns the DWARF reader's outcome into a little-endian byte message and parses it back, checking
 * every field on the way in. Encoder appends fixed-width integers and length-prefixed strings to a
 * growing string; Decoder consumes a string_view from the front and returns false as soon as bytes
 * run short or a bound is broken. encode() writes magic, version and an outcome byte, then either
 * an error kind and message or the files, unit sources, lines and functions. decode() reads them
 * in the same order and refuses anything that disagrees with tables already read or with the code
 * ranges it is given.
 */
#include "debuginfo/wire.h"

#include <algorithm>

namespace panelhost::debuginfo {

namespace {

constexpr std::string_view kMagic = "PHDI";
// decode() never takes this value as a file index; a function carrying it has no declared place.
constexpr std::uint32_t kNoFile = 0xffffffffu;   // a function with no place declared
// encode() and decode() must agree on these bytes and on the error kinds 1 to 3.
enum Outcome : std::uint8_t { kRead = 0, kNoLines = 1, kError = 2 };

class Encoder {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        // Least significant byte first: 0x1234 goes out as 34 12.
        for (int i = 0; i < 2; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void text(std::string_view s, std::size_t most) {
        // Cut at `most` bytes and then at the first NUL, so the sent length never exceeds `most`
        // and decode()'s NUL check holds: "ab\0cd" is sent as "ab".
        s = s.substr(0, std::min(s.size(), most));
        s = s.substr(0, s.find('\0'));
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }
    // Moves the buffer out, so it is called once, at the end.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class Decoder {
public:
    explicit Decoder(std::string_view bytes) : in_(bytes) {}
    bool u8(std::uint8_t& v) {
        if (in_.empty()) return false;
        v = static_cast<std::uint8_t>(in_[0]);
        in_.remove_prefix(1);
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::uint8_t a = 0, b = 0;
        if (!u8(a) || !u8(b)) return false;
        // b is promoted to int before the shift, so no bits are lost ahead of the narrowing cast.
        v = static_cast<std::uint16_t>(a | b << 8);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t a = 0, b = 0;
        if (!u16(a) || !u16(b)) return false;
        v = a | std::uint32_t{b} << 16;
        return true;
    }
    bool text(std::string& s, std::size_t most) {
        std::uint32_t length = 0;
        // The length is checked against the limit and the bytes left before anything is copied; a
        // string holding a NUL is consumed and then refused.
        if (!u32(length) || length > most || length > in_.size()) return false;
        s.assign(in_.substr(0, length));
        in_.remove_prefix(length);
        return s.find('\0') == std::string::npos;
    }
    // A count of items of at least `each` bytes, that many bytes being left.
    bool count(std::uint32_t& n, std::size_t each, std::size_t most) {
        // The product is taken in 64 bits so it cannot wrap: in 32 bits, 0x10000000 lines of 16
        // bytes would wrap to 0. Checking it against the bytes left before reserve() stops a
        // forged count from reserving more than the message could fill.
        return u32(n) && n <= most && std::uint64_t{n} * each <= in_.size();
    }
    bool done() const { return in_.empty(); }

private:
    std::string_view in_;
};

std::unexpected<Error> bad(const std::string& why) {
    // Every decode failure is of kind malformed and carries its cause in parentheses.
    return fail(ErrorKind::malformed, "bad data from the DWARF reader (" + why + ")");
}

}  // namespace

std::string encode(const Result<std::optional<DebugInfo>>& read) {
    Encoder w;
    for (char c : kMagic) w.u8(static_cast<std::uint8_t>(c));
    w.u16(kWireVersion);
    if (!read) {
        w.u8(kError);
        // limit goes as 2 and input as 3; every other kind goes as 1 and comes back as malformed.
        w.u8(read.error().kind == ErrorKind::limit ? 2 : read.error().kind == ErrorKind::input ? 3 : 1);
        w.text(read.error().message, kMaxMessageBytes);
        return w.take();
    }
    if (!*read) {
        w.u8(kNoLines);
        return w.take();
    }
    const DebugInfo& info = **read;
    w.u8(kRead);
    // Files are sent before lines and functions because decode() checks their file indexes against
    // the files it has already read.
    w.u32(static_cast<std::uint32_t>(info.files.size()));
    for (const auto& f : info.files) w.text(f.string(), kMaxNameBytes);
    w.u32(static_cast<std::uint32_t>(info.unit_sources.size()));
    for (const auto& f : info.unit_sources) w.text(f.string(), kMaxNameBytes);
    w.u32(static_cast<std::uint32_t>(info.lines.size()));
    for (const auto& l : info.lines) {
        w.u32(l.rva);
        w.u32(l.end);
        w.u32(l.file);
        w.u32(l.line);
    }
    w.u32(static_cast<std::uint32_t>(info.functions.size()));
    for (const auto& f : info.functions) {
        w.u32(f.rva);
        w.text(f.name, kMaxNameBytes);
        w.u32(f.declared ? f.declared->file : kNoFile);
        w.u32(f.declared ? f.declared->line : 0);
    }
    return w.take();
}

Result<std::optional<DebugInfo>> decode(std::string_view bytes, const std::vector<CodeRange>& code) {
    Decoder r(bytes);
    std::string magic(kMagic.size(), '\0');
    for (char& c : magic) {
        std::uint8_t v = 0;
        if (!r.u8(v)) return bad("too short");
        c = static_cast<char>(v);
    }
    std::uint16_t version = 0;
    std::uint8_t outcome = 0;
    // Magic and version are checked before the outcome, so another format or version is refused
    // before any table is read.
    if (magic != kMagic || !r.u16(version)) return bad("not a message");
    if (version != kWireVersion) return bad("version " + std::to_string(version));
    if (!r.u8(outcome)) return bad("too short");
    if (outcome == kNoLines) {
        // Even the short outcomes must use up the message exactly.
        if (!r.done()) return bad("bytes after the end");
        return std::optional<DebugInfo>{};
    }
    if (outcome == kError) {
        std::uint8_t kind = 0;
        std::string message;
        // The kind must be 1 to 3, and the message must fit kMaxMessageBytes with no NUL.
        if (!r.u8(kind) || kind < 1 || kind > 3 || !r.text(message, kMaxMessageBytes) || !r.done())
            return bad("a broken error");
        return fail(kind == 2 ? ErrorKind::limit : kind == 3 ? ErrorKind::input : ErrorKind::malformed, message);
    }
    if (outcome != kRead) return bad("outcome " + std::to_string(outcome));

    DebugInfo info;
    std::uint32_t n = 0;
    std::string text;
    // Each file takes at least its 4-byte length, hence 4 per item.
    if (!r.count(n, 4, kMaxFiles)) return bad("file count");
    info.files.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!r.text(text, kMaxNameBytes)) return bad("a file name");
        info.files.emplace_back(text);
    }
    if (!r.count(n, 4, kMaxUnits)) return bad("unit count");
    info.unit_sources.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!r.text(text, kMaxNameBytes)) return bad("a unit's source name");
        info.unit_sources.emplace_back(text);
    }
    if (!r.count(n, 16, kMaxLineRows)) return bad("line count");
    info.lines.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        LineRange l;
        if (!r.u32(l.rva) || !r.u32(l.end) || !r.u32(l.file) || !r.u32(l.line)) return bad("a line");
        if (l.file >= info.files.size()) return bad("a line of no file");
        // Each range must be non-empty and start at or after the previous one's end, keeping the
        // table sorted and free of overlap for line_at()'s binary search: [0x1000,0x1010) followed
        // by [0x1008,0x1018) is refused.
        if (l.rva >= l.end) return bad("an empty line range");
        if (!info.lines.empty() && l.rva < info.lines.back().end) return bad("lines out of order");
        // A line must lie wholly inside one code range; a line spanning two adjacent ranges fails.
        const bool inside = std::any_of(code.begin(), code.end(),
                                        [&](const CodeRange& c) { return l.rva >= c.rva && l.end <= c.end; });
        if (!inside) return bad("a line outside the code");
        info.lines.push_back(l);
    }
    if (!r.count(n, 16, kMaxFunctions)) return bad("function count");
    info.functions.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        Function f;
        std::uint32_t file = 0, line = 0;
        // A function takes at least 16 bytes: rva, name length, file and line, with a name that is
        // not empty.
        if (!r.u32(f.rva) || !r.text(f.name, kMaxNameBytes) || f.name.empty() || !r.u32(file) || !r.u32(line))
            return bad("a function");
        if (file != kNoFile) {
            // A real place needs a file index within the table and a line above zero.
            if (file >= info.files.size() || line == 0) return bad("a function declared in no file");
            f.declared = Function::Place{file, line};
        }
        // Functions may share an rva but never go backwards; only the start is checked against
        // code, since a function carries no end.
        if (!info.functions.empty() && f.rva < info.functions.back().rva) return bad("functions out of order");
        const bool inside = std::any_of(code.begin(), code.end(),
                                        [&](const CodeRange& c) { return f.rva >= c.rva && f.rva < c.end; });
        if (!inside) return bad("a function outside the code");
        info.functions.push_back(std::move(f));
    }
    if (!r.done()) return bad("bytes after the end");
    // A read outcome must carry at least one line; an empty table is refused as malformed, not
    // taken as no line information.
    if (info.lines.empty()) return bad("no lines");
    return std::optional<DebugInfo>(std::move(info));
}

}  // namespace panelhost::debuginfo
