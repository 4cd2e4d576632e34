/*
 * Turns emulator facts into the shared JSON document. A guest fault, a source line and a code
 * place each become an ordered object. Doubles that JSON cannot carry become tagged strings, and
 * to_double reads them back. put_text is how module text gets in: the text is stored escaped, with
 * its raw bytes beside it when escaping changed it. dump never throws on a stray invalid byte; it
 * replaces the byte instead.
 */
#include "json/json.h"

#include <cmath>

#include "base/hex.h"
#include "text/untrusted.h"

namespace panelhost::json {

namespace {

Json place_json(const emu::Place& p) {
    Json j = Json::object();
    // A place outside every module is named only by its memory region. A module place carries
    // module, RVA and section, plus the symbol and offset when a symbol is known.
    if (p.module.empty()) {
        put_text(j, "region", p.region);
        return j;
    }
    put_text(j, "module", p.module);
    j["rva"] = hex(p.rva);
    put_text(j, "section", p.section);
    if (!p.symbol.empty()) {
        put_text(j, "symbol", p.symbol);
        j["symbol_offset"] = hex(p.symbol_offset);
    }
    return j;
}

}  // namespace

Json source_json(const emu::SourceLine& source) {
    Json j = Json::object();
    if (!source.function.empty()) put_text(j, "function", source.function);
    put_text(j, "file", source.file);
    j["line"] = source.line;
    return j;
}

Json fault_json(const emu::Fault& f) {
    Json j = Json::object();
    j["kind"] = std::string(emu::kind_id(f.kind));
    put_text(j, "function", f.function);
    j["entry"] = hex(f.entry, 8);
    // The offset is written only when pc lies at or after the entry, since an unsigned subtraction
    // below it would wrap; null stands in that case. Entry 0x1000 with pc 0x1010 gives 0x10.
    j["offset"] = f.pc >= f.entry ? Json(hex(f.pc - f.entry)) : Json(nullptr);
    j["pc"] = hex(f.pc, 8);
    j["at"] = place_json(f.at);
    if (f.source) j["source"] = source_json(*f.source);
    // The accessed address and where it lies appear only for kinds that touch memory.
    if (emu::touches_memory(f.kind)) {
        j["address"] = hex(f.address, 8);
        j["target"] = place_json(f.target);
    }
    put_text(j, "instruction", f.instruction);
    put_text(j, "detail", f.detail);
    put_text(j, "message", f.message());
    if (f.registers) {
        const emu::Registers& r = *f.registers;
        // Every register is written as eight hex digits, in this fixed key order.
        j["registers"] = {{"eax", hex(r.eax, 8)}, {"ebx", hex(r.ebx, 8)}, {"ecx", hex(r.ecx, 8)},
                          {"edx", hex(r.edx, 8)}, {"esi", hex(r.esi, 8)}, {"edi", hex(r.edi, 8)},
                          {"ebp", hex(r.ebp, 8)}, {"esp", hex(r.esp, 8)}, {"eip", hex(r.eip, 8)},
                          {"eflags", hex(r.eflags, 8)}};
    }
    return j;
}

Json value(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;   // nlohmann writes -0.0 as "-0.0" and round-trips every finite double
}

double to_double(const Json& j) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "nan") return std::nan("");
        if (s == "inf") return INFINITY;
        if (s == "-inf") return -INFINITY;
        // Any other string reads back as NaN rather than failing.
        return std::nan("");
    }
    // A value that is neither a string nor a number makes the library's get throw.
    return j.get<double>();
}

void put_text(Json& object, std::string_view key, std::string_view bytes) {
    const std::string k(key);
    if (text::is_printable(bytes)) {
        object[k] = std::string(bytes);
        return;
    }
    object[k] = text::escape(bytes);
    // A key "name" with unprintable bytes therefore also gets "name_hex".
    object[k + "_hex"] = text::hex_bytes(bytes);
}

std::string dump(const Json& document, int indent) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
    return document.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace panelhost::json
