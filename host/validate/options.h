// What `panelhost validate` was asked to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "emu/machine.h"

namespace panelhost::validate {

inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 5;

struct Options {
    std::filesystem::path module;                      // the .gau file
    int level = kMaxLevel;                             // levels 1..level run
    std::optional<std::uint64_t> seed;                 // drawn at random when empty
    int repeat = 1;                                    // passes over the suite
    std::optional<std::filesystem::path> library_dir;  // the user's "GaugeSound"
    std::chrono::milliseconds timeout{5000};           // wall-clock time per guest call
    std::uint64_t budget = emu::kDefaultBudget;        // instructions per guest call
};

}  // namespace panelhost::validate
