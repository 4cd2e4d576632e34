/*
 * Turns trace records into one-line JSON objects and hands them to sinks. encode() visits the
 * record's event, writes "seq", "event" and "category" through Line, then that kind's own fields.
 * Line is a writer that gathers text in a stack buffer and appends it to the caller's string.
 * to_json() parses that text back, and JsonLinesSink writes it after a single header line. Trace
 * keeps each attached sink with the kinds it wants, numbers an event only when some sink wants it,
 * and passes the one record to those sinks in attach order. The to_string() functions give each
 * enum value its fixed name.
 */
#include "trace/trace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "json/number.h"
#include "text/untrusted.h"

namespace panelhost::trace {

namespace {

// Lets std::visit take several lambdas as one visitor, each picking the alternatives its parameter
// type accepts; the deduction guide below lets Overloaded{...} be built without naming the lambda
// types.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// constexpr so that encode() can turn an event kind's category into its name at compile time, once
// per kind.
constexpr std::string_view category_name(Category category) {
    switch (category) {
    case Category::life: return "life";
    case Category::system: return "system";
    case Category::panel: return "panel";
    case Category::watch: return "watch";
    case Category::fault: return "fault";
    case Category::error: return "error";
    case Category::input: return "input";
    }
    // A value outside the listed enumerators falls through the switch and is written as "error"
    // rather than left without a name.
    return "error";
}

}  // namespace

std::string_view to_string(Category category) { return category_name(category); }

// Each to_string() below returns a fixed name for every listed enumerator, and a fixed fallback
// name for any other value, so the encoder always has text to write.
std::string_view to_string(SystemCall call) {
    switch (call) {
    case SystemCall::load_library: return "LoadLibraryA";
    case SystemCall::get_module_handle: return "GetModuleHandleA";
    case SystemCall::get_proc_address: return "GetProcAddress";
    case SystemCall::free_library: return "FreeLibrary";
    }
    return "LoadLibraryA";
}

std::string_view to_string(LibraryAction action) {
    switch (action) {
    case LibraryAction::load: return "load";
    case LibraryAction::attach: return "attach";
    case LibraryAction::detach: return "detach";
    case LibraryAction::thread_attach: return "thread_attach";
    case LibraryAction::thread_detach: return "thread_detach";
    case LibraryAction::unload: return "unload";
    case LibraryAction::reference: return "reference";
    case LibraryAction::release: return "release";
    }
    return "load";
}

std::string_view to_string(ServiceName name) {
    switch (name) {
    case ServiceName::pre_initialize: return "pre_initialize";
    case ServiceName::pre_update: return "pre_update";
    case ServiceName::pre_draw: return "pre_draw";
    case ServiceName::pre_kill: return "pre_kill";
    case ServiceName::other: return "other";
    }
    return "other";
}

std::string_view to_string(HookName name) {
    switch (name) {
    case HookName::module_init: return "module_init";
    case HookName::module_deinit: return "module_deinit";
    }
    return "module_init";
}

std::string_view to_string(PanelEntry entry) {
    switch (entry) {
    case PanelEntry::lookup_var: return "lookup_var";
    }
    return "lookup_var";
}

std::string_view to_string(PointerAction action) {
    switch (action) {
    case PointerAction::left_press: return "left_press";
    case PointerAction::left_release: return "left_release";
    case PointerAction::right_press: return "right_press";
    case PointerAction::right_release: return "right_release";
    case PointerAction::middle_press: return "middle_press";
    case PointerAction::middle_release: return "middle_release";
    case PointerAction::double_click: return "double_click";
    case PointerAction::drag: return "drag";
    case PointerAction::wheel_up: return "wheel_up";
    case PointerAction::wheel_down: return "wheel_down";
    case PointerAction::move: return "move";
    case PointerAction::leave: return "leave";
    }
    return "leave";
}

std::string_view to_string(FailureSource source) {
    switch (source) {
    case FailureSource::option: return "option";
    case FailureSource::script: return "script";
    case FailureSource::page: return "page";
    case FailureSource::flight: return "flight";
    case FailureSource::validate: return "validate";
    case FailureSource::reload: return "reload";
    }
    return "option";
}

namespace {

// A JSON object written straight as text, byte for byte as json::dump() writes
// the same object: keys in the order given, no spaces, numbers as the JSON
// library formats them, strings escaped as it escapes them. It is gathered
// in a buffer on the stack and appended to the line when full and at the
// end. Every piece of bounded size (a key, a number, an address) is written
// after one check for room; only strings of any length are copied with a
// check of their own.
class Line {
public:
    // The buffer starts empty, so the opening brace needs no room check.
    explicit Line(std::string& out) : out_(out) { *at_++ = '{'; }
    // The closing brace may be the byte that fills the buffer, so room(1) can flush first; the
    // final flush moves whatever is left into the caller's string.
    void close() {
        room(1);
        *at_++ = '}';
        flush();
    }

    // key() has already left at least kNumber free bytes, so to_chars is bounded to them and its
    // end pointer becomes the new cursor.
    [[gnu::always_inline]] void unsigned_number(std::string_view k, std::uint64_t v) {
        key(k);
        at_ = std::to_chars(at_, at_ + kNumber, v).ptr;
    }
    [[gnu::always_inline]] void signed_number(std::string_view k, std::int64_t v) {
        key(k);
        at_ = std::to_chars(at_, at_ + kNumber, v).ptr;
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        copy(v ? std::string_view("true") : std::string_view("false"));
    }
    void null(std::string_view k) {
        key(k);
        copy("null");
    }
    // json::value(): finite doubles as numbers (json/number.h), the others
    // as strings.
    [[gnu::always_inline]] void real(std::string_view k, double v) {
        key(k);
        // NaN and the infinities have no JSON number form, so they are written as strings; copy()
        // relies on the room key() left. For -infinity the member is "k":"-inf".
        if (std::isnan(v)) return copy("\"nan\"");
        if (std::isinf(v)) return copy(v > 0 ? std::string_view("\"inf\"") : std::string_view("\"-inf\""));
        at_ = json::write_number(at_, v);
    }
    // hex(v, 8): "0x" and eight lower-case hex digits.
    [[gnu::always_inline]] void hex32(std::string_view k, std::uint32_t v) {
        key(k);
        char* p = at_;   // a local cursor: stores through it cannot change it
        p[0] = '"';
        p[1] = '0';
        p[2] = 'x';
        // Fills the digits from the right, one byte per pass: for v = 0x6a400000 the passes write
        // "00" at p[9], "00" at p[7], "40" at p[5] and "6a" at p[3], giving "0x6a400000" inside
        // quotes, 12 bytes in all.
        for (int i = 9; i > 1; i -= 2, v >>= 8) std::memcpy(p + i, &kHexPairs[2 * (v & 0xFF)], 2);
        p[11] = '"';
        at_ = p + 12;
    }
    [[gnu::always_inline]] void address(std::string_view k, Address a) { hex32(k, a.value); }
    // Text of the host's own (the names of events, categories and enums):
    // letters and underscores, written as they are.
    [[gnu::always_inline]] void name(std::string_view k, std::string_view s) {
        key(k);
        quoted(s);
    }
    void plain(std::string_view k, std::string_view s) {
        key(k);
        string(s);
    }
    // put_text(): the text escaped, and its raw bytes as hex when escaping
    // changed anything (the common case, text that needs no escaping, is
    // written where it is met).
    [[gnu::always_inline]] void text(std::string_view k, std::string_view bytes) {
        // Text with only bytes kRaw allows is quoted as it is. Anything else takes the out-of-line
        // path below, which keeps this inlined check small.
        if (!raw(bytes)) return escaped_text(k, bytes);
        key(k);
        quoted(bytes);
    }
    [[gnu::noinline]] void escaped_text(std::string_view k, std::string_view bytes) {
        // Printable text, including a quote or backslash that JSON must escape, becomes a single
        // escaped string. Other text becomes its escaped form plus a second member named after the
        // key with "_hex" added, for example "module" and "module_hex", which holds the raw bytes
        // as hex.
        if (ascii(bytes) || text::is_printable(bytes)) return plain(k, bytes);
        plain(k, text::escape(bytes));
        key(k, "_hex");
        string(text::hex_bytes(bytes));
    }
    [[gnu::always_inline]] void text(std::string_view k, const Text& t) { text(k, t.bytes); }
    // The members of an object encoded elsewhere, as members of this one.
    void members(const json::Json& object) {
        // The other object is serialised by the JSON library and its braces are stripped. "{}" has
        // size 2 and adds nothing.
        const std::string inner = json::dump(object);
        if (inner.size() <= 2) return;
        // The leading comma assumes members were already written, as encode() always writes seq,
        // event and category before any fields. first_ is not touched here.
        room(1);
        *at_++ = ',';
        text_bytes(std::string_view(inner).substr(1, inner.size() - 2));
    }

private:
    // Room a key, its separators (a comma, two quotes, a colon) and the
    // longest bounded value need.
    static constexpr std::size_t kKey = 48, kNumber = json::kMaxNumber, kPiece = kKey + 4 + kNumber;

    // Printable ASCII: printable text by any measure.
    static bool ascii(std::string_view s) {
        // Accepts 0x20 through 0x7e, so unlike raw() it lets quotes and backslashes through.
        for (char c : s)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
        return true;
    }
    // "000102...ff": each byte's two lower-case hex digits.
    static constexpr std::array<char, 512> kHexPairs = [] {
        // Byte b's two digits sit at index 2*b; 0xab gives "ab" at 342 and 343.
        std::array<char, 512> pairs{};
        for (int i = 0; i < 256; ++i) {
            pairs[2 * i] = "0123456789abcdef"[i >> 4];
            pairs[2 * i + 1] = "0123456789abcdef"[i & 0xF];
        }
        return pairs;
    }();
    // Bytes a JSON string holds as they are: printable ASCII but the quote
    // and the backslash.
    static constexpr std::array<bool, 256> kRaw = [] {
        std::array<bool, 256> raw{};
        // Every byte outside 0x20..0x7e stays false, along with '"' and '\\', so any control, DEL
        // or non-ASCII byte sends a string to escaping.
        for (int c = 0x20; c < 0x7f; ++c) raw[c] = c != '"' && c != '\\';
        return raw;
    }();
    // Stops at the first byte that needs escaping; an empty string counts as raw.
    [[gnu::always_inline]] static bool raw(std::string_view s) {
        for (char c : s)
            if (!kRaw[static_cast<unsigned char>(c)]) return false;
        return true;
    }
    // The key and its separators, with room left after them for any
    // bounded value. Inlined where it is called, so that copying a key
    // known there is a move of its fixed size.
    [[gnu::always_inline]] void key(std::string_view k, std::string_view suffix = {}) {
        // A key and suffix longer than kKey bytes would not fit the reserved piece, so they are
        // copied with length checks. room(kNumber) then keeps the promise that a bounded value
        // fits after the key.
        if (k.size() + suffix.size() > kKey) {
            text_bytes(first_ ? "\"" : ",\"");
            text_bytes(k);
            text_bytes(suffix);
            text_bytes("\":");
            first_ = false;
            room(kNumber);
            return;
        }
        // One check reserves room for the comma, two quotes, colon, key and the longest bounded
        // value. Everything up to the value is then stored without further checks.
        room(kPiece);
        char* p = at_;
        // The first member of a line has no comma: "seq" becomes "seq": (6 bytes), and a later
        // "event" becomes ,"event": (9 bytes).
        if (!first_) *p++ = ',';
        first_ = false;
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        if (!suffix.empty()) {
            std::memcpy(p, suffix.data(), suffix.size());
            p += suffix.size();
        }
        p[0] = '"';
        p[1] = ':';
        at_ = p + 2;
    }
    // Printable ASCII without quote or backslash is written as it is;
    // anything else the JSON library escapes.
    void string(std::string_view s) {
        // Anything not raw goes through the JSON library's own string escaping, so this writer and
        // json::dump() agree byte for byte.
        if (!raw(s)) return text_bytes(json::dump(json::Json(std::string(s))));
        quoted(s);
    }
    // Bytes that need no escaping, in quotes.
    [[gnu::always_inline]] void quoted(std::string_view s) {
        // Each quote gets its own room check because text_bytes() may flush or bypass the buffer
        // in between.
        room(1);
        *at_++ = '"';
        text_bytes(s);
        room(1);
        *at_++ = '"';
    }
    // A short piece of known length, after key() made room for it.
    [[gnu::always_inline]] void copy(std::string_view s) {
        // No room check: only callers that follow key(), whose reserve covers these few bytes, may
        // use it.
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // Bytes of any length.
    void text_bytes(std::string_view s) {
        // Bytes that do not fit the space left cause a flush. Bytes longer than the whole buffer
        // are then appended straight to the output, which keeps the order because the buffer was
        // emptied first.
        if (s.size() > static_cast<std::size_t>(end() - at_)) {
            flush();
            if (s.size() > sizeof buffer_) {
                out_.append(s);
                return;
            }
        }
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // Flushes when fewer than n bytes remain; n must not exceed the buffer size.
    [[gnu::always_inline]] void room(std::size_t n) {
        if (n > static_cast<std::size_t>(end() - at_)) flush();
    }
    char* end() { return buffer_ + sizeof buffer_; }
    // Kept out of line so the inlined writers stay short; it runs about once per kilobyte of a
    // line.
    [[gnu::noinline]] void flush() {
        out_.append(buffer_, static_cast<std::size_t>(at_ - buffer_));
        at_ = buffer_;
    }

    // The line is built in buffer_ up to at_ and is complete in out_ only after close().
    std::string& out_;
    char buffer_[1024];
    char* at_ = buffer_;
    // True until the first key is written; decides whether key() writes a comma.
    bool first_ = true;
};

}  // namespace

// The fields are written in the order each lambda lists them. Optional members are left out when
// empty, except "flags", "panels" and "area", which are always present and null when empty. The
// fault event's fields come from json::fault_json() and are merged into this object.
void encode(const Record& record, std::string& out) {
    Line j(out);
    const auto fields = Overloaded{
        [&](const Cycle& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("number", e.number);
            // Library's result is an optional of an optional: absent leaves the member out,
            // present but empty writes null, otherwise a number.
            if (e.time) j.real("time", *e.time);
        },
        [&](const Service& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("code", e.code);
            j.name("name", to_string(e.name));
        },
        [&](const Refresh& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("element", e.element);
            j.unsigned_number("token", e.token);
            j.real("value", e.value);
        },
        [&](const Callback& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("element", e.element);
            j.address("address", e.address);
            j.real("result", e.result);
            if (e.flags)
                j.hex32("flags", e.flags->value);
            else
                j.null("flags");
            if (e.instructions) j.unsigned_number("instructions", *e.instructions);
        },
        [&](const Hook& e) {
            j.name("name", to_string(e.name));
            j.text("module", e.module);
            j.address("address", e.address);
            if (e.instructions) j.unsigned_number("instructions", *e.instructions);
        },
        [&](const ImportTableWritten& e) {
            j.text("module", e.module);
            j.address("address", e.address);
            if (e.panels)
                j.address("panels", *e.panels);
            else
                j.null("panels");
        },
        [&](const Syscall& e) {
            j.name("call", to_string(e.call));
            j.address("caller", e.caller);
            if (e.caller_module) j.text("caller_module", *e.caller_module);
            if (e.handle) j.address("handle", *e.handle);
            if (e.name) j.text("name", *e.name);
            if (e.pointer) j.address("pointer", *e.pointer);
            if (e.ordinal) j.unsigned_number("ordinal", *e.ordinal);
            // The result is an address (written as a hex string) or a plain count (written as a
            // number), depending on which the variant holds.
            std::visit(Overloaded{[&](Address a) { j.address("result", a); },
                                  [&](std::uint32_t n) { j.unsigned_number("result", n); }},
                       e.result);
        },
        [&](const Library& e) {
            j.name("action", to_string(e.action));
            j.text("name", e.name);
            j.address("base", e.base);
            j.unsigned_number("refs", e.refs);
            if (e.result) {
                if (*e.result)
                    j.unsigned_number("result", **e.result);
                else
                    j.null("result");
            }
            if (e.relocated) j.boolean("relocated", *e.relocated);
            if (e.instructions) j.unsigned_number("instructions", *e.instructions);
        },
        [&](const PanelService& e) {
            j.unsigned_number("entry", e.entry);
            j.name("name", to_string(e.name));
            j.address("var", e.var);
            j.unsigned_number("token", e.token);
            j.real("value", e.value);
        },
        [&](const Entry& e) {
            j.text("library", e.library);
            j.text("name", e.name);
        },
        [&](const WriteOutside& e) {
            j.address("pc", e.pc);
            j.address("address", e.address);
            j.unsigned_number("size", e.size);
            j.text("region", e.region);
        },
        [&](const FaultEvent& e) { j.members(json::fault_json(e.fault)); },
        [&](const UnsupportedImport& e) {
            j.text("module", e.module);
            j.text("dll", e.dll);
            j.text("name", e.name);
        },
        [&](const CallRefused& e) {
            j.name("call", to_string(e.call));
            j.text("name", e.name);
            j.text("reason", e.reason);
        },
        [&](const UnloadedHandle& e) {
            j.name("call", to_string(e.call));
            j.address("handle", e.handle);
        },
        [&](const SelfFree& e) {
            j.text("name", e.name);
            j.address("handle", e.handle);
        },
        [&](const UnknownPanelService& e) {
            j.unsigned_number("entry", e.entry);
            j.address("caller", e.caller);
            if (e.caller_module) j.text("caller_module", *e.caller_module);
        },
        [&](const Pointer& e) {
            j.signed_number("instance", e.instance);
            j.name("action", to_string(e.action));
            j.signed_number("x", e.x);
            j.signed_number("y", e.y);
            if (e.area)
                j.unsigned_number("area", *e.area);
            else
                j.null("area");
        },
        [&](const ClickHandler& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("area", e.area);
            j.address("address", e.address);
            j.hex32("rva", e.rva);
            if (e.symbol) j.text("symbol", *e.symbol);
            j.signed_number("result", e.result);
            if (e.instructions) j.unsigned_number("instructions", *e.instructions);
        },
        [&](const EventPosted& e) {
            j.signed_number("instance", e.instance);
            j.unsigned_number("area", e.area);
            j.hex32("id", e.id);
            // Written as plain text: escaped when needed, with no companion "_hex" member.
            if (e.name) j.plain("name", *e.name);
            if (e.token) j.unsigned_number("token", *e.token);
            if (e.before) j.real("before", *e.before);
            if (e.after) j.real("after", *e.after);
        },
        [&](const FailureSwitched& e) {
            j.unsigned_number("key", e.key);
            j.boolean("on", e.on);
            j.name("source", to_string(e.source));
        },
    };
    // The kind known, its name and category are constants.
    std::visit(
        [&]<class E>(const E& e) {
            // Evaluated once per event kind at compile time; the three common members always come
            // first, so every line starts with "seq".
            static constexpr std::string_view kCategoryName = category_name(E::kCategory);
            j.unsigned_number("seq", record.seq);
            j.name("event", E::kName);
            j.name("category", kCategoryName);
            fields(e);
        },
        record.event);
    // Must come last: it writes the closing brace and moves the buffer's remaining text into out.
    j.close();
}

json::Json to_json(const Record& record) {
    std::string line;
    encode(record, line);
    // Parsing what encode() wrote keeps the object and the line identical by construction.
    return json::Json::parse(line);
}

json::Json header() { return {{"event", "trace"}, {"format_version", kFormatVersion}}; }

void JsonLinesSink::write(const Record& record) {
    // The header goes out before the first record, and never on its own.
    if (!started_) out_ << json::dump(header()) << '\n';
    started_ = true;
    // The buffer is cleared but keeps its capacity, so steady writing reuses one allocation.
    line_.clear();
    encode(record, line_);
    line_ += '\n';
    // What ostream::write does, without its sentry object for every line
    // where the stream is good and tied to no other.
    const auto n = static_cast<std::streamsize>(line_.size());
    std::streambuf* buffer = out_.rdbuf();
    // A stream with no buffer, an error state, or a tie takes ostream::write, which checks the
    // state and flushes the tied stream. Otherwise the bytes go straight to the buffer, and a
    // short write marks the stream bad as write() would.
    if (buffer && out_.good() && !out_.tie()) {
        if (buffer->sputn(line_.data(), n) != n) out_.setstate(std::ios::badbit);
        return;
    }
    out_.write(line_.data(), n);
}

void Trace::attach(Sink* sink) {
    // The sink's wants() is read only here; a later change in what it would answer has no effect.
    // wanted_ is the union of all attached sinks' sets.
    sinks_.push_back({sink, sink->wants()});
    wanted_ = wanted_ | sinks_.back().wants;
}

void Trace::detach(Sink* sink) {
    std::erase_if(sinks_, [sink](const Attached& a) { return a.sink == sink; });
    // Every entry for that sink is removed and the union is rebuilt from those left, so kinds only
    // it wanted stop being wanted.
    wanted_ = {};
    for (const Attached& a : sinks_) wanted_ = wanted_ | a.wants;
}

void Trace::emit(Event event) {
    const std::size_t kind = event.index();
    // An unwanted event returns before seq_ moves, so numbers count only wanted events. A sink
    // that wants fewer kinds than another sees gaps in seq.
    if (!wanted_.has(kind)) return;
    // One record is built and each interested sink gets it by const reference, in the order the
    // sinks were attached.
    const Record record{seq_++, std::move(event)};
    for (const Attached& a : sinks_)
        if (a.wants.has(kind)) a.sink->write(record);
}

}  // namespace panelhost::trace
