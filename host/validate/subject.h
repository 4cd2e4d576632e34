// What the tests of one validator pass share: the options, this pass's seed,
// the module file and what could be read from it.
#pragma once

#include "base/error.h"
#include "debuginfo/source_lines.h"
#include "pe/image.h"
#include "validate/image_memory.h"
#include "validate/options.h"
#include "validate/sound_library.h"
#include "validate/static_gauge.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panelhost::validate {

struct Observations;

struct Subject {
    Options options;
    std::filesystem::path module;             // the file under test
    std::uint64_t seed = 0;

    std::optional<pe::Image> image;           // the file as read, parsed; empty when it is no PE image
    std::string image_error;                  // why, then
    std::unique_ptr<ImageMemory> memory;      // views `image`
    std::optional<StaticGauge> gauge;         // its stored records
    std::shared_ptr<const SoundLibraries> sounds;   // from level 2 on
    // panelhost's own failure (a panel host that would not start): no
    // verdict on the module, the run ends with it.
    std::optional<Error> host_failure;
    // Names the source line of each fault, from the module's debug copy
    // (read once for every pass, when the first fault needs it).
    std::shared_ptr<debuginfo::SourceLines> sources;

    // Several tests read what one scenario observed; each scenario runs once
    // per pass, when the first of them asks.
    const Observations& observe(const std::string& scenario, const std::function<void(Subject&, Observations&)>& run);

private:
    std::map<std::string, std::shared_ptr<Observations>> observed_;
};

}  // namespace panelhost::validate
