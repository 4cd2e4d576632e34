/*
 * Builds the two XML documents gdb reads: the i386 target description and the list of loaded
 * libraries. The target description is built once by make_target_xml and cached by target_xml, so
 * every call returns the same string. The library list is rebuilt on each call from the span it is
 * given.
 */
#include "gdb/description.h"

#include <fmt/format.h>

#include "text/untrusted.h"

namespace panelhost::gdb {

namespace {

// Assembles the whole description in one pass: the eflags bit fields first, then one reg element
// per register, ending with the closing tags.
std::string make_target_xml() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>i386</architecture>\n"
        "  <feature name=\"org.gnu.gdb.i386.core\">\n"
        "    <flags id=\"i386_eflags\" size=\"4\">\n";
    // The flag bits gdb prints by name.
    const std::pair<const char*, int> flags[] = {
        {"CF", 0},  {"", 1},    {"PF", 2},  {"AF", 4},  {"ZF", 6},  {"SF", 7},
        {"TF", 8},  {"IF", 9},  {"DF", 10}, {"OF", 11}, {"NT", 14}, {"RF", 16},
        {"VM", 17}, {"AC", 18}, {"VIF", 19}, {"VIP", 20}, {"ID", 21}};
    // Each pair becomes a field one bit wide, with start and end both equal to its bit; the entry
    // with an empty name is written as it stands.
    for (auto [name, bit] : flags)
        xml += fmt::format("      <field name=\"{}\" start=\"{}\" end=\"{}\"/>\n", name, bit, bit);
    xml += "    </flags>\n";
    struct Reg {
        const char* name;
        const char* type;
        const char* group;
    };
    // The regnum written for each register is its position in this array, so the order must follow
    // the numbering in gdb/target.h.
    const Reg regs[kRegisterCount] = {
        {"eax", "int32", nullptr},     {"ecx", "int32", nullptr},    {"edx", "int32", nullptr},
        {"ebx", "int32", nullptr},     {"esp", "data_ptr", nullptr}, {"ebp", "data_ptr", nullptr},
        {"esi", "int32", nullptr},     {"edi", "int32", nullptr},    {"eip", "code_ptr", nullptr},
        {"eflags", "i386_eflags", nullptr},
        {"cs", "int32", nullptr},      {"ss", "int32", nullptr},     {"ds", "int32", nullptr},
        {"es", "int32", nullptr},      {"fs", "int32", nullptr},     {"gs", "int32", nullptr},
        {"st0", "i387_ext", nullptr},  {"st1", "i387_ext", nullptr}, {"st2", "i387_ext", nullptr},
        {"st3", "i387_ext", nullptr},  {"st4", "i387_ext", nullptr}, {"st5", "i387_ext", nullptr},
        {"st6", "i387_ext", nullptr},  {"st7", "i387_ext", nullptr},
        {"fctrl", "int", "float"},     {"fstat", "int", "float"},    {"ftag", "int", "float"},
        {"fiseg", "int", "float"},     {"fioff", "int", "float"},    {"foseg", "int", "float"},
        {"fooff", "int", "float"},     {"fop", "int", "float"}};
    for (int i = 0; i < kRegisterCount; ++i) {
        // bitsize comes from register_size, so 4 bytes gives 32. Only entries with a group, the
        // x87 control registers, get a group attribute, such as group="float" for fctrl.
        xml += fmt::format("    <reg name=\"{}\" bitsize=\"{}\" type=\"{}\" regnum=\"{}\"{}/>\n", regs[i].name,
                           register_size(i) * 8, regs[i].type, i,
                           regs[i].group ? fmt::format(" group=\"{}\"", regs[i].group) : std::string());
    }
    xml += "  </feature>\n</target>\n";
    return xml;
}

}  // namespace

const std::string& target_xml() {
    // The function-local static is built on the first call and is never rebuilt after that.
    static const std::string xml = make_target_xml();
    return xml;
}

std::string library_list_xml(std::span<const Library> libraries) {
    // With an empty span, the result is only the opening and closing tags.
    std::string xml = "<library-list>\n";
    for (const auto& library : libraries) {
        // Names are escaped for XML. The address is lowercase hex after 0x, so 4198400 prints as
        // 0x401000.
        xml += fmt::format("  <library name=\"{}\"><segment address=\"0x{:x}\"/></library>\n",
                           text::escape_xml(library.name), library.segment_address);
    }
    xml += "</library-list>\n";
    return xml;
}

}  // namespace panelhost::gdb
