// Text that came from a module (names, tooltips, strings read from guest
// memory) is untrusted: it may hold control bytes, terminal escape
// sequences or bytes that are not UTF-8. Nothing of it reaches a terminal,
// a JSON document or an XML file without passing through here first.
#pragma once

#include <string>
#include <string_view>

namespace panelhost::text {

// Printable UTF-8 stays as it is; every other byte becomes "\xNN": the C0
// and C1 control characters, DEL, invalid or overlong UTF-8, surrogates,
// and the invisible code points that reorder or hide text (bidirectional
// overrides and isolates, zero-width marks, line and paragraph separators,
// the byte-order mark). The result is valid UTF-8 and safe to print.
std::string escape(std::string_view bytes);

// For XML text and attribute values. XML 1.0 cannot hold most control
// characters at all, not even as character references, nor U+FFFE and
// U+FFFF. So the bytes are escaped as by escape() (every control byte and
// invalid sequence becomes the four characters \xNN), then those two code
// points likewise, then the markup characters & < > " ' as entities.
std::string escape_xml(std::string_view bytes);

// True when escape(bytes) == bytes.
bool is_printable(std::string_view bytes);

// The bytes as lower-case hex pairs, "41420a".
std::string hex_bytes(std::string_view bytes);

}  // namespace panelhost::text
