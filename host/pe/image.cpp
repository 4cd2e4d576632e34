// Image: parsing in order (headers and sections, then each table through
// RVAs), and the loader's view of the result.
#include "pe/image.h"

#include <algorithm>
#include <cstring>

#include "pe/errors.h"
#include "pe/exports.h"
#include "pe/headers.h"
#include "pe/image_view.h"
#include "pe/imports.h"
#include "pe/limits.h"
#include "pe/reader.h"
#include "pe/relocations.h"
#include "pe/resources.h"
#include "pe/version.h"

namespace panelhost::pe {

// Headers come first, because the ImageView the tables are read through needs the sections and
// sizes. Imports, exports, relocations and resources then follow, each from its data directory.
// The first error stops parsing and is returned unchanged.
Result<Image> Image::parse(std::vector<std::uint8_t> file) {
    using namespace detail;
    Image image;
    // The bytes are moved into the Image before anything reads them, so the views taken below
    // (resource bytes among them) point into file_.
    image.file_ = std::move(file);
    const Reader reader(image.file_, "file");
    PE_TRY(Headers h, parse_headers(reader));
    image.image_base_ = h.image_base;
    image.size_of_image_ = h.size_of_image;
    image.size_of_headers_ = h.size_of_headers;
    image.entry_point_rva_ = h.entry_point_rva;
    image.section_alignment_ = h.section_alignment;
    image.characteristics_ = h.characteristics;
    image.sections_ = std::move(h.sections);

    const ImageView view(reader, image.sections_, image.size_of_headers_, image.size_of_image_);
    // One Budget, sized from the file length, is shared by the import, export and resource
    // parsers.
    Budget budget(image.file_.size());
    PE_TRY(image.imports_, parse_imports(view, h.directories[kImportDirectory], budget));
    PE_TRY(ExportTable exports, parse_exports(view, h.directories[kExportDirectory], budget));
    image.exports_ = std::move(exports.exports);
    // try_emplace keeps the first index of a repeated name, so find_export gives the earliest
    // export with that name. Unnamed exports stay out of the map.
    for (std::size_t i = 0; i < image.exports_.size(); ++i)
        if (!image.exports_[i].name.empty()) image.export_index_.try_emplace(image.exports_[i].name, i);
    image.export_name_ = std::move(exports.module_name);
    PE_TRY(image.relocations_, parse_relocations(view, h.directories[kRelocationDirectory]));
    PE_TRY(image.resources_, parse_resources(view, h.directories[kResourceDirectory], budget));
    return image;
}

std::vector<Image::Piece> Image::file_pieces() const {
    // Every range below was checked against the file and the image while
    // parsing; the clamps only keep this function safe on its own.
    std::vector<Piece> pieces;
    // Each piece is clamped to the end of the file and the end of the image, and one that starts
    // past either is dropped. For example, with a 0x800-byte file, a section at offset 0x600 with
    // 0x400 file-backed bytes gives 0x200 bytes.
    const auto piece = [&](std::uint64_t rva, std::uint64_t offset, std::uint64_t size) {
        if (offset >= file_.size() || rva >= size_of_image_) return;
        size = std::min({size, file_.size() - offset, std::uint64_t{size_of_image_} - rva});
        if (size > 0) pieces.push_back({static_cast<std::uint32_t>(rva), std::span(file_).subspan(offset, size)});
    };
    // The headers go first at RVA 0. parse_sections keeps the sections ascending and above the
    // headers, so the pieces come out in ascending RVA order.
    piece(0, 0, size_of_headers_);
    for (const Section& s : sections_) piece(s.rva, s.raw_offset, detail::file_backed_size(s));
    return pieces;
}

std::vector<std::uint8_t> Image::memory_image() const {
    std::vector<std::uint8_t> memory(size_of_image_, 0);
    // Each piece was clamped to lie within size_of_image_, so every copy lands inside `memory`.
    for (const Piece& p : file_pieces()) std::memcpy(memory.data() + p.rva, p.bytes.data(), p.bytes.size());
    return memory;
}

// Every section is scanned and the last match is kept, so where extents overlap the later section
// wins.
const Section* Image::section_at(std::uint64_t rva) const {
    const Section* found = nullptr;
    for (const Section& s : sections_)
        if (s.holds(rva)) found = &s;
    return found;
}

// A window spans the relocations of one page: what one read and one write
// of the loaded image cover.
constexpr std::uint32_t kRelocationPage = 0x1000;

std::vector<RelocationWindow> Image::relocation_windows() const {
    std::vector<RelocationWindow> windows;
    const std::span<const Relocation> all(relocations_);
    // Each window starts at the first relocation not yet taken and takes every following one less
    // than 0x1000 bytes past it. Since relocations_ is ascending, the subtraction never wraps. For
    // example, RVAs 0x1000, 0x1ffc and 0x2000 give the window [0x1000, 0x2000) and then [0x2000,
    // 0x2004).
    for (std::size_t i = 0; i < all.size();) {
        const std::uint32_t start = all[i].rva;
        std::size_t j = i;
        while (j < all.size() && all[j].rva - start < kRelocationPage) ++j;
        // The window ends 4 bytes past its last relocation, so it covers the whole 32-bit word
        // that relocation patches.
        const std::uint64_t end = std::uint64_t{all[j - 1].rva} + 4;
        windows.push_back({start, static_cast<std::uint32_t>(end - start), all.subspan(i, j - i)});
        i = j;
    }
    return windows;
}

Result<void> Image::relocate(const RelocationWindow& window, std::span<std::uint8_t> bytes,
                             std::uint32_t new_base) const {
    // new_base - image_base_ wraps modulo 2^32, which gives the right delta for a lower base as
    // well as a higher one.
    return detail::apply_relocations(window.relocations, window.rva, bytes, new_base - image_base_);
}

Result<void> Image::relocate(std::span<std::uint8_t> memory, std::uint32_t new_base) const {
    for (const RelocationWindow& w : relocation_windows())
        PE_CHECK(relocate(w, memory.subspan(std::min<std::size_t>(w.rva, memory.size())), new_base));
    return {};
}

const Export* Image::find_export(std::string_view name) const {
    // The empty name is never in export_index_, so the list is searched in order for the first
    // export that has no name.
    if (name.empty()) {
        const auto it = std::ranges::find_if(exports_, [](const Export& e) { return e.name.empty(); });
        return it != exports_.end() ? &*it : nullptr;
    }
    const auto it = export_index_.find(name);
    return it != export_index_.end() ? &exports_[it->second] : nullptr;
}

const Export* Image::find_export(std::uint32_t ordinal) const {
    const auto it = std::ranges::find(exports_, ordinal, &Export::ordinal);
    return it != exports_.end() ? &*it : nullptr;
}

const Resource* Image::find_resource(std::uint32_t type, std::uint32_t id,
                                     std::optional<std::uint32_t> language) const {
    const auto it = std::ranges::find_if(resources_, [&](const Resource& r) {
        return r.type.number == type && r.id.number == id &&
               (!language || r.language == *language);
    });
    return it != resources_.end() ? &*it : nullptr;
}

Result<VersionInfo> Image::version_info() const {
    // Only the type number is matched, so the first resource of type 16 in list order is used,
    // whatever its id or language.
    const auto it = std::ranges::find(resources_, std::optional<std::uint32_t>{kResourceVersion},
                                      [](const Resource& r) { return r.type.number; });
    if (it == resources_.end()) return detail::fail("no version resource");
    return detail::parse_version_info(it->bytes);
}

}  // namespace panelhost::pe
