// JSON as every part of panelhost writes it (the trace, `inspect`, the
// validator's report, `serve`'s page): one document type, 64-bit values
// that stay exact, module text escaped with its raw bytes beside it, and a
// guest fault's facts as one object.
//
// Values JSON cannot hold stay exact and distinguishable (value()): NaN and
// the infinities become the strings "nan", "inf" and "-inf"; -0.0 keeps
// its sign. Module text is escaped, its raw bytes in "<field>_hex" when
// escaping changed anything (put_text()), so the output is valid UTF-8 and
// safe on a terminal.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fault.h"

namespace panelhost::json {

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

// A guest fault's facts as the trace's fault event and the validator's
// findings write them: kind, function and offset, where (module, RVA,
// section, symbol), the accessed address and where it lies, the
// instruction, the message and the registers.
Json fault_json(const emu::Fault& fault);
// An instruction's source line: {"function", "file", "line"}, the function
// only when known, module text escaped as put_text() does.
Json source_json(const emu::SourceLine& source);

}  // namespace panelhost::json
