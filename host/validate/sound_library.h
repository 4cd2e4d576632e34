// Stand-ins for the outside sound library "GaugeSound", so that a module can
// be driven with the library present, absent or lacking entries without the
// user supplying any of them.
//
// Each stand-in is a real, minimal PE32 i386 DLL written byte by byte: an
// entry point that answers 1 for every reason and, for each entry name
// asked for, a function that returns at once (`xor eax, eax; ret`). The
// entries take no arguments: of the three, only "TerminateSounds" has a
// fixed signature (none), and the others are never called by the gauges
// the validator knows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "win/library_folder.h"

namespace panelhost::validate {

inline constexpr std::string_view kSoundLibraryName = "GaugeSound";
inline constexpr std::string_view kSoundEntries[] = {"GaugePlaySound", "GaugeStopSound", "TerminateSounds"};

// The DLL's bytes, exporting `entries` by name. The export table's module
// name is "GaugeSound.dll".
std::vector<std::uint8_t> make_sound_library(const std::vector<std::string>& entries);

// The library conditions a module's life is driven under.
enum class SoundCondition {
    present,          // all three entries (or the user's own library)
    absent,           // no library to load
    no_terminate,     // lacks "TerminateSounds"
    no_entries,       // exports none of the three
};
std::string_view describe(SoundCondition condition);
inline constexpr SoundCondition kSoundConditions[] = {SoundCondition::present, SoundCondition::absent,
                                                      SoundCondition::no_terminate, SoundCondition::no_entries};

// The library folder of each condition: the stand-ins live in memory
// (the validator writes no files), the user's own library in its folder.
class SoundLibraries {
public:
    // `user_dir`: when set, the present condition uses that folder (the
    // user's own library) instead of the stand-in.
    static SoundLibraries create(const std::optional<std::filesystem::path>& user_dir);

    std::shared_ptr<const win::LibraryFolder> folder(SoundCondition condition) const;

private:
    std::map<SoundCondition, std::shared_ptr<const win::LibraryFolder>> folders_;
};

}  // namespace panelhost::validate
