// What `panelhost validate` was asked to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/machine.h"

namespace panelhost::coverage {
class Recorder;
}
namespace panelhost::panel {
class Host;
}
namespace panelhost::win {
struct Module;
}

namespace panelhost::validate {

// Which file a module of a host was read from: the module under test runs
// from the bytes the file tests read, under its file name; an empty path
// for a library made in memory.
using ModuleFile = std::function<std::filesystem::path(const win::Module&)>;

// Someone who follows each host the tests start (a debugger): told once the
// host is made, before any guest code runs in it, and again just before it
// goes.
class HostFollower {
public:
    virtual ~HostFollower() = default;
    virtual void started(panel::Host& host, const ModuleFile& file_of) = 0;
    virtual void ending(panel::Host& host) = 0;
};

inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 5;
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

struct Options {
    std::vector<std::filesystem::path> modules;        // the .gau files, each validated on its own
    int level = kMaxLevel;                             // tests of levels 1..level are selected
    std::vector<std::string> only;                     // glob patterns of test ids ("life/*"); empty: all
    std::vector<std::string> skip;                     // glob patterns of test ids left out
    std::optional<std::uint64_t> seed;                 // drawn at random when empty
    int repeat = 1;                                    // passes over the suite
    std::optional<std::filesystem::path> library_dir;  // the user's "GaugeSound"
    std::chrono::milliseconds timeout = kDefaultTimeout;   // wall-clock time per guest call
    std::uint64_t budget = emu::kDefaultBudget;        // instructions per guest call
    // Where every host the tests start records which guest code ran (the
    // module's under its file); nothing records without it.
    coverage::Recorder* coverage = nullptr;
    // Follows every host the tests start, one after another; none without it.
    HostFollower* follower = nullptr;
};

}  // namespace panelhost::validate
