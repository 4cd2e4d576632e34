// Level 1: the module file and its stored records, read without running it.
#include "records/names.h"
#include "render/module_bitmaps.h"
#include "validate/subject.h"
#include "validate/suite.h"

#include <fmt/format.h>
#include <set>

namespace panelhost::validate {
namespace {

void pe_image(Subject& s, Check& check) {
    if (!s.image) return check.fatal(fmt::format("not a loadable module: {}", s.image_error));
    if (!s.image->is_dll())
        check.error(fmt::format("the COFF header's characteristics {:#x} lack the DLL bit 0x2000", s.image->characteristics()));
    if (s.image->entry_point_rva() == 0)
        check.warn("the module has no entry point; the host calls none");
}

// Without both records the host cannot take the module at all.
void exports(Subject& s, Check& check) {
    report(s.gauge->export_problems, check);
    if (!s.gauge->linkage_va || !s.gauge->import_table_va) check.stop();
}

void linkage(Subject& s, Check& check) {
    if (!s.gauge->linkage) return check.fatal("\"Linkage\" is cut off by the end of the image");
    report(s.gauge->linkage_problems, check);
    if (s.gauge->linkage->gauges[0] == 0) check.stop();   // no gauge header to read
}

void import_table(Subject& s, Check& check) {
    if (!s.gauge->import_table) return check.fatal("\"ImportTable\" is cut off by the end of the image");
    report(s.gauge->import_table_problems, check);
}

void gauge_header(Subject& s, Check& check) {
    report(s.gauge->header_problems, check);
    if (!s.gauge->header) check.stop();
}

void element_tree(Subject& s, Check& check) {
    report(s.gauge->tree_problems, check);
    if (s.gauge->elements.empty()) {
        if (!check.failed()) check.error("the element tree could not be read");
        check.stop();
    }
}

void mouse_areas(Subject& s, Check& check) {
    report(s.gauge->mouse_problems, check);
}

void bitmaps(Subject& s, Check& check) {
    if (!s.gauge->tree_complete) check.error("only part of the element tree could be read; its other bitmaps are unchecked");
    std::set<std::uint32_t> done;
    render::ModuleBitmaps decoder(*s.image);   // each distinct bitmap once, the module's pixels bounded
    for (const StaticElement& e : s.gauge->elements) {
        for (std::uint32_t id : e.bitmaps()) {
            if (!done.insert(id).second) continue;
            const pe::Resource* r = s.image->find_resource(pe::kResourceBitmap, id);
            if (r == nullptr) {
                check.error(fmt::format("bitmap {:#x}, named by the {} element at {:#x}, is not among the module's resources",
                                        id, records::element_kind_name(e.header.kind), e.address));
                continue;
            }
            if (auto bitmap = decoder.get(id); !bitmap)
                check.error(fmt::format("cannot be decoded: {}", bitmap.error().message));
        }
    }
}

void version_resource(Subject& s, Check& check) {
    auto v = s.image->version_info();
    if (!v) return check.error(fmt::format("no readable version resource: {}", v.error().message));
    if (v->file_version_ms == 0 && v->file_version_ls == 0) check.warn("the file version is 0.0.0.0");
    if (v->string_tables.empty()) check.warn("the version resource has no string table");
    if (v->translations.empty()) check.warn("the version resource has no translation entry");
    bool has_file_version = false;
    for (const auto& table : v->string_tables)
        for (const auto& [key, value] : table.strings) has_file_version |= key == "FileVersion";
    if (!v->string_tables.empty() && !has_file_version) check.warn("no string table holds \"FileVersion\"");
}

// The loader maps each section with the protection its characteristics ask
// for, except in an image with "low alignment" (sections aligned below the
// page): that one it maps whole, writable and executable. A section both
// writable and executable asks for the same. Either works, and either gives
// up read-only code and non-executable data in the host's process.
void sections(Subject& s, Check& check) {
    constexpr std::uint32_t kPage = 0x1000;
    if (s.image->section_alignment() < kPage)
        check.warn(fmt::format("low alignment: sections are aligned to {:#x}, below the {:#x}-byte page, so the "
                               "loader maps the whole image writable and executable",
                               s.image->section_alignment(), kPage));
    for (const pe::Section& section : s.image->sections())
        if (section.writable() && section.executable())
            check.warn(fmt::format("section \"{}\" is both writable and executable (characteristics {:#010x})",
                                   section.name, section.characteristics));
}

TestCase file_test(std::string name, std::string checks, void (*run)(Subject&, Check&),
                   std::vector<std::string> prerequisites) {
    return TestCase{.level = 1, .group = "file", .id = "file/" + name, .checks = std::move(checks),
                    .prerequisites = std::move(prerequisites), .run = run};
}

}  // namespace

// Each test reads the records its prerequisites could read: the image, then
// the two exports, Linkage, the gauge header, the element tree.
std::vector<TestCase> file_tests() {
    return {
        file_test("pe-image", "a PE32 i386 DLL", pe_image, {}),
        file_test("sections", "page-aligned sections, none both writable and executable", sections, {"file/pe-image"}),
        file_test("exports", "\"Linkage\" and \"ImportTable\" exported by name, nothing else", exports, {"file/pe-image"}),
        file_test("linkage", "Linkage: module id, version, hooks, exactly one gauge header", linkage, {"file/exports"}),
        file_test("import-table", "ImportTable: the panel-services entry, then the end marker; data, writable",
                  import_table, {"file/exports"}),
        file_test("gauge-header", "the gauge header: version 800, name, element list, callback", gauge_header,
                  {"file/linkage"}),
        file_test("element-tree", "every element readable and well formed, the tree finite", element_tree,
                  {"file/gauge-header"}),
        file_test("mouse-areas", "the mouse-area list: known types, an end record, tooltip text", mouse_areas,
                  {"file/gauge-header"}),
        file_test("bitmaps", "every bitmap an element names present and decodable", bitmaps, {"file/element-tree"}),
        file_test("version-resource", "a readable version resource", version_resource, {"file/pe-image"}),
    };
}

}  // namespace panelhost::validate
