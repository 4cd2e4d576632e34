// The trace: every event the host sees, in order, as the structs of
// events.h. Sinks receive the records themselves; the one JSON encoder
// (encode) writes them as JSON lines (JsonLinesSink), the first line being
// {"event":"trace","format_version":N}.
//
// Each sink says which kinds of event it wants (Sink::wants()), and the host
// asks the trace before it builds one (Trace::wants<E>()): an event nobody
// wants is never built, so a run without a trace, or with a sink that wants
// a few kinds, pays nothing for the others.
//
// In JSON: each event has "seq", "event" (its name) and "category" first,
// then its fields (the struct's member names), values and module text as
// json/json.h writes them (json::value(), json::put_text()). Guest
// addresses and draw flags are hex strings ("0x6a400000").
// trace.schema.json describes the whole format.
#pragma once

#include <cstdint>
#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "trace/events.h"

namespace panelhost::trace {

// The one encoder: a record as one line of JSON text (no newline),
// appended to `out`.
void encode(const Record& record, std::string& out);
// A record as its JSON object (what encode() writes, read back).
json::Json to_json(const Record& record);
// The first line of a trace file.
json::Json header();

// The position of an event kind in Event.
template <class E, class Variant = Event> struct KindIndex;
template <class E, class... Ts> struct KindIndex<E, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        (void)((std::is_same_v<E, Ts> ? true : (++i, false)) || ...);
        return i;
    }();
    static_assert(value < sizeof...(Ts), "not an event kind");
};
template <class E> inline constexpr std::size_t kKindIndex = KindIndex<E>::value;

// A set of event kinds: what a sink wants.
class EventSet {
public:
    constexpr EventSet() = default;
    static constexpr EventSet all() { return EventSet((std::uint32_t{1} << std::variant_size_v<Event>) - 1); }
    template <class... E> static constexpr EventSet of() {
        return EventSet(((std::uint32_t{1} << kKindIndex<E>) | ... | 0u));
    }
    // Every kind of a category.
    static constexpr EventSet of(Category category) {
        return [category]<std::size_t... I>(std::index_sequence<I...>) {
            return EventSet(((std::variant_alternative_t<I, Event>::kCategory == category ? std::uint32_t{1} << I : 0u) |
                             ... | 0u));
        }(std::make_index_sequence<std::variant_size_v<Event>>());
    }
    constexpr bool has(std::size_t kind) const { return (bits_ >> kind) & 1u; }
    template <class E> constexpr bool has() const { return has(kKindIndex<E>); }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr EventSet operator|(EventSet other) const { return EventSet(bits_ | other.bits_); }
    constexpr bool operator==(const EventSet&) const = default;

private:
    static_assert(std::variant_size_v<Event> < 32);
    constexpr explicit EventSet(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_ = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // The kinds of event this sink is given; asked once, when it is
    // attached.
    virtual EventSet wants() const { return EventSet::all(); }
    virtual void write(const Record& record) = 0;
};

// One JSON object per line, after the header line (written with the first
// event). Each line is encoded into one buffer, reused.
class JsonLinesSink final : public Sink {
public:
    explicit JsonLinesSink(std::ostream& out) : out_(out) {}
    void write(const Record& record) override;

private:
    std::ostream& out_;
    std::string line_;
    bool started_ = false;
};

// Keeps the records, for tests and callers that read what happened.
class MemorySink final : public Sink {
public:
    void write(const Record& record) override { records.push_back(record); }
    // The events of one kind, in order.
    template <class T> std::vector<T> all() const {
        std::vector<T> out;
        for (const Record& r : records)
            if (const T* e = std::get_if<T>(&r.event)) out.push_back(*e);
        return out;
    }
    std::vector<Record> records;
};

// Sends each event to the attached sinks that want it. Events are numbered
// (Record::seq) in the order they are emitted; an event no sink wants is
// dropped unnumbered.
class Trace {
public:
    // Some sink is attached.
    bool on() const { return !sinks_.empty(); }
    // Some sink wants events of kind E: ask before building one.
    template <class E> bool wants() const { return wanted_.template has<E>(); }
    void attach(Sink* sink);
    void detach(Sink* sink);
    void emit(Event event);

private:
    struct Attached {
        Sink* sink;
        EventSet wants;
    };
    std::vector<Attached> sinks_;
    EventSet wanted_;
    std::uint64_t seq_ = 0;
};

}  // namespace panelhost::trace
