// A panel file places gauges on windows, as the simulator's panel
// configuration does. INI, read with inih:
//
//   ; a comment
//   [Window00]                                  one window per [WindowNN]
//   size_mm=620,280                             its size in pixels
//   file=backdrop.bmp                           optional background (BMP or PNG beside the file)
//   gauge00=QV_VornVA!QV_VornVA, 12, 12         Module!Gauge, x, y[, w[, h]]
//
// Keys and section names are case-insensitive; blanks around '=' and commas
// do not count. Unknown sections and keys are ignored with one warning each.
// Everything else that is wrong is an error naming the file, the line and
// the cause.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/input.h"

namespace panelhost::panelfile {

inline constexpr int kMaxWindowSide = 4096;
inline constexpr std::size_t kMaxGaugesPerWindow = 64;

struct PlacedGauge {
    int number = 0;          // NN of gaugeNN: drawing order, ascending
    int line = 0;
    std::string module;      // file name without .gau, no folder
    std::string gauge;       // a gauge name of that module
    int x = 0, y = 0;
    std::optional<int> width, height;   // missing: from the gauge's own size
};

struct Window {
    int number = 0;          // NN of [WindowNN]
    int line = 0;            // of its section header
    int width = 0, height = 0;
    std::string background;  // bare file name, empty: none
    int background_line = 0;
    std::vector<PlacedGauge> gauges;   // ascending number
};

struct PanelFile {
    std::filesystem::path path;
    std::vector<Window> windows;       // ascending number
    std::vector<std::string> warnings; // "FILE:LINE: unknown key ..."

    const Window* window(int number) const;
};

// Panel files are a few dozen lines: at most 1 MiB, read as every input is.
inline constexpr files::InputKind kPanelFileInput{.role = "panel file", .max_bytes = 1u << 20};

// Reads and checks a panel file. Errors: "FILE:LINE: cause", or "FILE:
// cause" for the file as a whole.
Result<PanelFile> load_panel_file(const std::filesystem::path& path);
Result<PanelFile> parse_panel_file(std::string_view text, const std::filesystem::path& path);

// The names a panel file gives window and gauge NN: "Window07", "gauge07".
std::string window_name(int number);
std::string gauge_key(int number);

// A bare file name: no folder, drive or "..". The panel file names modules
// and pictures only by such names.
bool is_bare_name(std::string_view name);

}  // namespace panelhost::panelfile
