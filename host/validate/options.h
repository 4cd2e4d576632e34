// What `panelhost validate` was asked to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/machine.h"

namespace panelhost::coverage {
class Recorder;
}
namespace panelhost::timeline {
class Timeline;
struct Action;
}
namespace panelhost::panelfile {
class TokenNames;
}
namespace panelhost::panel {
class EventTable;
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

// A recorded flight the flight/ tests replay into each module alone, read
// and checked whole before any test runs.
struct Flight {
    std::string timeline_file;                        // as given: names the flight in findings
    std::string actions_file;                         // empty: none
    std::shared_ptr<const timeline::Timeline> timeline;
    std::shared_ptr<const std::vector<timeline::Action>> actions;   // never null
    std::shared_ptr<const panelfile::TokenNames> names;             // never null
    std::shared_ptr<const panel::EventTable> events;                // never null
    std::string tokens_file, events_file;             // where the names and events came from, if anywhere
    double rate = 18.0;                               // update cycles per second of flight
};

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
    // The flight the flight/ tests replay; without one, there are no such tests.
    std::optional<Flight> flight;
};

}  // namespace panelhost::validate
