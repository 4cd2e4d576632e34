// The trace: every event the host sees, in order, as the structs of
// events.h. Sinks receive the records themselves; the one JSON encoder
// (to_json) writes them as JSON lines (JsonLinesSink), the first line being
// {"event":"trace","format_version":N}.
//
// Events are built only when a sink is attached (Trace::on()), so a run
// without a trace pays nothing for them.
//
// In JSON: each event has "seq", "event" (its name) and "category" first,
// then its fields (the struct's member names). Values JSON cannot hold stay
// exact and distinguishable (value()): NaN and the infinities become the
// strings "nan", "inf" and "-inf"; -0.0 keeps its sign. Guest addresses and
// draw flags are hex strings ("0x6a400000"). Module text is escaped, its
// raw bytes in "<field>_hex" when escaping changed anything (put_text()),
// so the output is valid UTF-8 and safe on a terminal. trace.schema.json
// describes the whole format.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/events.h"

namespace panelhost::trace {

using Json = nlohmann::ordered_json;

// A 64-bit float as a JSON value that round-trips exactly.
Json value(double v);
// Reads back what value() wrote (a number, or "nan", "inf", "-inf").
double to_double(const Json& j);

// Untrusted text (anything from a module or guest memory) into a JSON
// object: `key` holds the text escaped (printable UTF-8 as it is, other
// bytes as \xNN); when escaping changed anything, `<key>_hex` holds the raw
// bytes as hex, so that they stay recoverable.
void put_text(Json& object, std::string_view key, std::string_view bytes);

// One JSON document as text. Never throws: every string in it is valid
// UTF-8 (put_text makes it so), and any that is not is replaced rather than
// written.
std::string dump(const Json& document, int indent = -1);

// The one encoder: a record as its JSON object.
Json to_json(const Record& record);
// A guest fault's facts as the fault event and the validator's findings
// write them: kind, function and offset, where (module, RVA, section,
// symbol), the accessed address and where it lies, the instruction, the
// message and the registers.
Json fault_json(const emu::Fault& fault);
// The first line of a trace file.
Json header();

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// One JSON object per line, after the header line (written with the first
// event).
class JsonLinesSink final : public Sink {
public:
    explicit JsonLinesSink(std::ostream& out) : out_(out) {}
    void write(const Record& record) override;

private:
    std::ostream& out_;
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

// Sends each event to every attached sink.
class Trace {
public:
    bool on() const { return !sinks_.empty(); }
    void attach(Sink* sink) { sinks_.push_back(sink); }
    void detach(Sink* sink);
    void emit(Event event);

private:
    std::vector<Sink*> sinks_;
    std::uint64_t seq_ = 0;
};

}  // namespace panelhost::trace
