/*
 * Reads and checks the fixed PE headers through a Reader. The 32-bit offset stored at 0x3c of the
 * DOS header leads to the PE signature, which is followed by the COFF header, the optional header
 * with its data directories, and the section table. parse_headers checks each field against the
 * file and the image size before it fills a Headers. It then hands the section table to
 * parse_sections, which compares each section against size_of_image and size_of_headers, so those
 * must already be set. Every failure returns a malformed or limit error through fail or PE_TRY
 * rather than reading past the buffer.
 */
#include "pe/headers.h"

#include <string>

#include "pe/errors.h"

namespace panelhost::pe::detail {
namespace {

constexpr std::uint16_t kMzSignature = 0x5a4d;          // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;      // "PE\0\0"
constexpr std::uint16_t kMachineI386 = 0x14c;
constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
constexpr std::uint64_t kDosHeaderSize = 64;
constexpr std::uint64_t kLfanewOffset = 0x3c;
constexpr std::uint64_t kCoffHeaderSize = 20;
constexpr std::uint64_t kOptionalHeaderFixedSize = 96;  // PE32, without directories
constexpr std::uint64_t kSectionHeaderSize = 40;

// The directories this parser reads, by name for messages.
constexpr std::pair<DirectoryIndex, const char*> kReadDirectories[] = {
    {kExportDirectory, "export"},
    {kImportDirectory, "import"},
    {kResourceDirectory, "resource"},
    {kRelocationDirectory, "relocation"},
};

// Copies the 8 raw name bytes up to the first zero. A name that uses all 8 bytes has no terminator
// and is taken whole, so ".textbss" gives 8 characters.
std::string section_name(std::span<const std::uint8_t> raw) {
    std::string name;
    for (std::uint8_t c : raw) {
        if (c == 0) break;
        name.push_back(static_cast<char>(c));
    }
    return name;
}

Result<std::vector<Section>> parse_sections(const Reader& file, std::span<const std::uint8_t> table,
                                            const Headers& h) {
    // The caller sized `table` as section_count times 40 bytes, so the division is exact: 3
    // sections give 120 bytes and a count of 3.
    const std::size_t count = table.size() / kSectionHeaderSize;
    std::vector<Section> sections;
    sections.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = table.data() + i * kSectionHeaderSize;
        Section s;
        s.name = section_name(std::span(p, 8));
        s.virtual_size = load_u32(p + 8);
        s.rva = load_u32(p + 12);
        s.raw_size = load_u32(p + 16);
        s.raw_offset = load_u32(p + 20);
        s.characteristics = load_u32(p + 36);

        // A raw size of 0 has no file bytes to check, so such a section passes wherever its
        // raw_offset points.
        if (s.raw_size != 0 && !file.bytes(s.raw_offset, s.raw_size, "section")) {
            return fail("section " + s.name + " lies outside the file");
        }
        // The sum is widened to 64 bits, so an RVA near 2^32 plus its mapped size cannot wrap to a
        // small value that passes.
        if (std::uint64_t{s.rva} + mapped_size(s) > h.size_of_image) {
            return fail("section " + s.name + " lies outside the image");
        }
        // The loader lays sections out in ascending order; overlapping
        // sections would make the memory image depend on copy order.
        if (s.rva < h.size_of_headers) {
            return fail("section " + s.name + " overlaps the headers");
        }
        // Only the previous section is compared, so every accepted section starts at or after the
        // end of the one before it, and a section listed out of order fails as an overlap. For
        // example, if prev is at 0x1000 and mapped_size gives 0x2000, prev ends at 0x3000 and a
        // next section at 0x2800 is refused.
        if (!sections.empty()) {
            const Section& prev = sections.back();
            if (s.rva < std::uint64_t{prev.rva} + mapped_size(prev)) {
                return fail("section " + s.name + " overlaps section " + prev.name);
            }
        }
        sections.push_back(std::move(s));
    }
    return sections;
}

}  // namespace

Result<Headers> parse_headers(const Reader& file) {
    // All 64 bytes must be present before the 4-byte offset at 0x3c is read from them.
    PE_TRY(const auto dos, file.bytes(0, kDosHeaderSize, "DOS header"));
    if (load_u16(dos.data()) != kMzSignature) return fail("not a PE file (no MZ signature)");
    // The offset is held in 64 bits, so pe + 4 and the sums below cannot wrap even for a value
    // near 2^32. file.u32 then refuses an offset past the end of the file.
    const std::uint64_t pe = load_u32(dos.data() + kLfanewOffset);

    PE_TRY(const std::uint32_t signature, file.u32(pe, "PE signature"));
    if (signature != kPeSignature) {
        return fail("not a PE file (no PE signature at offset " + hex(pe) + ")");
    }
    const std::uint64_t coff_offset = pe + 4;
    PE_TRY(const auto coff, file.bytes(coff_offset, kCoffHeaderSize, "COFF header"));
    const std::uint16_t machine = load_u16(coff.data());
    const std::uint16_t section_count = load_u16(coff.data() + 2);
    const std::uint16_t optional_size = load_u16(coff.data() + 16);

    Headers h;
    h.characteristics = load_u16(coff.data() + 18);

    // The magic says what kind of image this is, so it is checked before the
    // machine: a 64-bit DLL is reported as such.
    const std::uint64_t opt_offset = coff_offset + kCoffHeaderSize;
    PE_TRY(const std::uint16_t magic, file.u16(opt_offset, "optional header magic"));
    if (magic == kMagicPe32Plus) return fail("PE32+ (64-bit) images are not supported");
    if (magic != kMagicPe32) return fail("optional header magic " + hex(magic) + " is not PE32");
    if (machine != kMachineI386) return fail("machine " + hex(machine) + " is not i386");
    // The fixed 96 bytes must be present, because fields up to offset 92 are read from `opt` below
    // with no further check.
    if (optional_size < kOptionalHeaderFixedSize) {
        return fail("optional header is " + std::to_string(optional_size) + " bytes, needs " +
                    std::to_string(kOptionalHeaderFixedSize));
    }
    // The optional header is taken whole at its declared size, so the fixed fields and the
    // directory entries all come from one checked span.
    PE_TRY(const auto opt, file.bytes(opt_offset, optional_size, "optional header"));
    h.entry_point_rva = load_u32(opt.data() + 16);
    h.image_base = load_u32(opt.data() + 28);
    h.section_alignment = load_u32(opt.data() + 32);
    h.size_of_image = load_u32(opt.data() + 56);
    h.size_of_headers = load_u32(opt.data() + 60);
    const std::uint32_t directory_count = load_u32(opt.data() + 92);

    // Both limits are reported as limit errors and are checked before the section table is read,
    // so a header that asks too much is refused as too large, not as truncated.
    if (h.size_of_image > kMaxImageSize) {
        return beyond_limit("image size " + hex(h.size_of_image) + " exceeds the limit of " +
                            hex(kMaxImageSize) + " (64 MiB)");
    }
    if (section_count > kMaxSections) {
        return beyond_limit("the file has " + std::to_string(section_count) + " sections; at most " +
                            std::to_string(kMaxSections) + " are accepted");
    }
    // This keeps the header area inside the image, which parse_sections and the first piece of
    // Image::file_pieces (RVA 0, size_of_headers bytes) rely on.
    if (h.size_of_headers > h.size_of_image) {
        return fail("headers (" + hex(h.size_of_headers) + " bytes) are larger than the image (" +
                    hex(h.size_of_image) + " bytes)");
    }
    PE_TRY(const auto section_table, file.bytes(opt_offset + optional_size,
                                                std::uint64_t{section_count} * kSectionHeaderSize,
                                                "section table"));
    // The loader maps the headers from the file, so they must be there.
    PE_CHECK(file.bytes(0, h.size_of_headers, "header area"));
    // An entry point of 0 means there is none, so 0 is exempt from the bound.
    if (h.entry_point_rva >= h.size_of_image && h.entry_point_rva != 0) {
        return fail("entry point at RVA " + hex(h.entry_point_rva) + " lies outside the image");
    }

    // Entries beyond 16 have no meaning; the loader ignores them too.
    const std::uint64_t used = directory_count < kMaxDataDirectories ? directory_count
                                                                     : kMaxDataDirectories;
    if (kOptionalHeaderFixedSize + 8 * used > optional_size) {
        return fail("optional header is " + std::to_string(optional_size) +
                    " bytes, too small for its " + std::to_string(used) + " data directories");
    }
    // Only the first `used` entries are filled; the others keep whatever Headers gives them by
    // default.
    for (std::size_t i = 0; i < used; ++i) {
        const std::uint8_t* d = opt.data() + kOptionalHeaderFixedSize + 8 * i;
        h.directories[i] = {load_u32(d), load_u32(d + 4)};
    }
    // Only the four directories parsed later are checked against the image here. Each sum is
    // widened, so an rva of 0xfffff000 with a size of 0x2000 cannot wrap to a small value and
    // pass.
    for (const auto& [index, name] : kReadDirectories) {
        const DataDirectory& d = h.directories[index];
        if (d.present() && std::uint64_t{d.rva} + d.size > h.size_of_image) {
            return fail(std::string(name) + " directory lies outside the image");
        }
    }

    // Sections are parsed last, because parse_sections compares them against fields already stored
    // in h.
    PE_TRY(h.sections, parse_sections(file, section_table, h));
    return h;
}

}  // namespace panelhost::pe::detail
