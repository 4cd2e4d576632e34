/*
 * Builds, in memory, a minimal 32-bit Windows DLL whose export table names the requested entry
 * points, and sets up the library folders the validator offers under each sound condition.
 * make_sound_library first derives the section size and table offsets from the sorted names,
 * because the headers need them, then writes the DOS, PE and optional headers, one section header
 * and the section contents into a zero-filled Bytes buffer. SoundLibraries::create gives every
 * condition a folder, puts a generated library into three of them and, when a directory is given,
 * lets it replace the present one. folder() hands them out by condition.
 */
#include "validate/sound_library.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace panelhost::validate {
namespace {

// Layout of the stand-in: headers in the first 0x200 bytes of the file, one
// section (.text, code and export table) at RVA 0x1000, file offset 0x200.
constexpr std::uint32_t kImageBase = 0x5E000000;   // away from the usual DLL bases
// The section's contents at file offset s sit at RVA kSectionRva, so section offset x is RVA
// kSectionRva + x throughout.
constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
// The PE header follows the 64-byte DOS header directly; its offset is stored at 0x3C.
constexpr std::uint32_t kPeOffset = 0x40;
// The PE32 optional header: 96 fixed bytes plus 16 data directories of 8 bytes each, which matches
// the 16 written at opt + 92.
constexpr std::uint32_t kOptionalHeaderSize = 224;

// A fixed-size, zero-filled byte buffer with little-endian writers. at() throws std::out_of_range
// on a write past the end instead of growing the buffer.
class Bytes {
public:
    explicit Bytes(std::size_t size) : b_(size, 0) {}
    // u16 and u32 write the low byte first, which is the little-endian order the PE format uses.
    void u8(std::size_t at, std::uint8_t v) { b_.at(at) = v; }
    void u16(std::size_t at, std::uint16_t v) { u8(at, v & 0xFF), u8(at + 1, v >> 8); }
    void u32(std::size_t at, std::uint32_t v) { u16(at, v & 0xFFFF), u16(at + 2, v >> 16); }
    void bytes(std::size_t at, std::initializer_list<std::uint8_t> v) {
        for (std::uint8_t x : v) u8(at++, x);
    }
    void text(std::size_t at, std::string_view s) {
        for (char c : s) u8(at++, static_cast<std::uint8_t>(c));
        u8(at, 0);
    }
    // Moves the buffer out, so it is meant to be called once, after all writes.
    std::vector<std::uint8_t> take() { return std::move(b_); }

private:
    std::vector<std::uint8_t> b_;
};

}  // namespace

std::vector<std::uint8_t> make_sound_library(const std::vector<std::string>& wanted) {
    std::vector<std::string> names = wanted;
    // The loader searches the name table by binary search, so names are sorted in byte order.
    // Function i, ordinal i and name i then all refer to the same entry.
    std::sort(names.begin(), names.end());   // the export name table is sorted

    // Section contents, as offsets from the section start.
    constexpr std::uint32_t kEntry = 0x00;          // mov eax, 1; ret 12
    constexpr std::uint32_t kFunctions = 0x10;      // 4 bytes per entry
    const std::uint32_t exports = 0x100;            // export directory
    const std::uint32_t n = static_cast<std::uint32_t>(names.size());
    // The export directory is 40 bytes. Example with three names: address table at 0x128, name
    // table at 0x134, ordinals at 0x140, strings at 0x146.
    const std::uint32_t address_table = exports + 40;
    const std::uint32_t name_table = address_table + 4 * n;
    const std::uint32_t ordinal_table = name_table + 4 * n;
    std::uint32_t strings = ordinal_table + 2 * n;
    // 16 bytes are reserved for the DLL name ahead of the export names. With the three names above
    // the section size is 0x146 + 16 + 46 = 0x184.
    std::uint32_t section_size = strings + 16;
    for (const auto& name : names) section_size += static_cast<std::uint32_t>(name.size()) + 1;
    // Rounds up to a multiple of 0x200, so 0x184 gives 0x200, and the file is 0x400 bytes in all.
    const std::uint32_t raw_size = (section_size + kFileAlignment - 1) / kFileAlignment * kFileAlignment;

    // Headers fill the first kFileAlignment bytes; the section's raw data follows them.
    Bytes f(kFileAlignment + raw_size);
    // DOS header: the signature and where the PE header lies.
    f.bytes(0, {'M', 'Z'});
    f.u32(0x3C, kPeOffset);
    // PE signature and COFF header.
    std::size_t at = kPeOffset;
    f.bytes(at, {'P', 'E', 0, 0});
    f.u16(at + 4, 0x14C);                 // i386
    f.u16(at + 6, 1);                     // sections
    f.u16(at + 20, kOptionalHeaderSize);
    f.u16(at + 22, 0x2102);               // executable image, 32-bit, DLL
    // Optional header (PE32).
    const std::size_t opt = at + 24;
    f.u16(opt + 0, 0x10B);
    f.u32(opt + 4, raw_size);             // size of code
    // The entry point is the code at the start of the section.
    f.u32(opt + 16, kSectionRva + kEntry);
    f.u32(opt + 20, kSectionRva);         // base of code
    f.u32(opt + 24, kSectionRva);         // base of data
    f.u32(opt + 28, kImageBase);
    f.u32(opt + 32, kSectionAlignment);
    f.u32(opt + 36, kFileAlignment);
    f.u16(opt + 40, 4);                   // OS version 4.0
    f.u16(opt + 48, 4);                   // subsystem version 4.0
    const std::uint32_t virtual_size = (section_size + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
    // The image size covers the headers' page plus the section rounded to 0x1000, which is 0x2000
    // in the example.
    f.u32(opt + 56, kSectionRva + virtual_size);   // size of image
    f.u32(opt + 60, kFileAlignment);                // size of headers
    f.u16(opt + 68, 2);                   // subsystem: Windows GUI
    f.u32(opt + 72, 0x100000);            // stack reserve
    f.u32(opt + 76, 0x1000);              // stack commit
    f.u32(opt + 80, 0x100000);            // heap reserve
    f.u32(opt + 84, 0x1000);              // heap commit
    f.u32(opt + 92, 16);                  // data directories
    f.u32(opt + 96, kSectionRva + exports);                 // export directory
    // The export directory entry covers everything from the directory to the end of the section,
    // names included.
    f.u32(opt + 100, section_size - exports);
    // Section header.
    const std::size_t sec = opt + kOptionalHeaderSize;
    f.text(sec, ".text");
    // The virtual size is the exact byte count; the raw size below is the same padded to the file
    // alignment.
    f.u32(sec + 8, section_size);
    f.u32(sec + 12, kSectionRva);
    f.u32(sec + 16, raw_size);
    // The raw data starts right after the headers, at the same offset as s.
    f.u32(sec + 20, kFileAlignment);
    f.u32(sec + 36, 0x60000020);          // code, executable, readable

    // Section contents.
    const std::size_t s = kFileAlignment;
    f.bytes(s + kEntry, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x0C, 0x00});
    // Each export gets its own 4-byte slot starting at 0x10, with the same body in every slot.
    for (std::uint32_t i = 0; i < n; ++i) f.bytes(s + kFunctions + 4 * i, {0x31, 0xC0, 0xC3, 0xCC});
    const std::uint32_t dll_name = strings;
    f.text(s + dll_name, "GaugeSound.dll");
    // Export names begin after the reserved 16 bytes; the DLL name needs 15 of them with its
    // terminator.
    strings += 16;
    // Every address in the directory is an RVA, so each section offset gets kSectionRva added.
    f.u32(s + exports + 12, kSectionRva + dll_name);
    f.u32(s + exports + 16, 1);           // ordinal base
    f.u32(s + exports + 20, n);
    f.u32(s + exports + 24, n);
    f.u32(s + exports + 28, kSectionRva + address_table);
    f.u32(s + exports + 32, kSectionRva + name_table);
    f.u32(s + exports + 36, kSectionRva + ordinal_table);
    for (std::uint32_t i = 0; i < n; ++i) {
        // With ordinal base 1, ordinal i in the table selects address entry i.
        f.u32(s + address_table + 4 * i, kSectionRva + kFunctions + 4 * i);
        f.u32(s + name_table + 4 * i, kSectionRva + strings);
        // The name table and its ordinals are parallel arrays, so name i maps through ordinal i to
        // function i.
        f.u16(s + ordinal_table + 2 * i, static_cast<std::uint16_t>(i));
        f.text(s + strings, names[i]);
        strings += static_cast<std::uint32_t>(names[i].size()) + 1;
    }
    return f.take();
}

std::string_view describe(SoundCondition condition) {
    switch (condition) {
    case SoundCondition::present: return "sound library present";
    case SoundCondition::absent: return "sound library absent";
    case SoundCondition::no_terminate: return "sound library lacking \"TerminateSounds\"";
    case SoundCondition::no_entries: return "sound library lacking all three entries";
    }
    return "?";
}

SoundLibraries SoundLibraries::create(const std::optional<std::filesystem::path>& user_dir) {
    const std::pair<SoundCondition, std::vector<std::string>> stand_ins[] = {
        {SoundCondition::present, {"GaugePlaySound", "GaugeStopSound", "TerminateSounds"}},
        {SoundCondition::no_terminate, {"GaugePlaySound", "GaugeStopSound"}},
        {SoundCondition::no_entries, {}},
    };
    SoundLibraries libs;
    // Every listed condition first gets an empty folder, so folder()'s at() finds each one. The
    // absent condition keeps its empty folder, so no library can be found there.
    for (SoundCondition c : kSoundConditions)
        libs.folders_[c] = std::make_shared<win::MemoryFolder>(fmt::format("the validator's library folder ({})", describe(c)));
    // These three replace their empty folders with ones holding a library built from the listed
    // entries. no_entries gets a library that exports nothing.
    for (const auto& [condition, entries] : stand_ins) {
        auto folder = std::make_shared<win::MemoryFolder>(
            fmt::format("the validator's library folder ({})", describe(condition)));
        folder->add("GaugeSound.dll", make_sound_library(entries));
        libs.folders_[condition] = std::move(folder);
    }
    // A given directory is read from disk in place of the generated library for the present
    // condition only; the other conditions keep their folders.
    if (user_dir) libs.folders_[SoundCondition::present] = std::make_shared<win::DirectoryFolder>(*user_dir);
    return libs;
}

std::shared_ptr<const win::LibraryFolder> SoundLibraries::folder(SoundCondition condition) const {
    // at() throws std::out_of_range for a condition that create() did not insert.
    return folders_.at(condition);
}

}  // namespace panelhost::validate
