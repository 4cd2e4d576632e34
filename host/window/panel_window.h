// A window of a panel file brought to life: every module it names loaded
// once into one panel host, one gauge instance per placement, all reading
// one token store (so token 566 moves the volts gate and the generator lamp
// together, as in the aircraft), drawn together into one picture.
//
// A single module can be opened the same way (open_gauge): a window the size
// of its gauge, transparent where nothing is drawn, so that its picture is
// exactly `run --png`'s.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/host.h"
#include "panelfile/panel_file.h"
#include "render/module_bitmaps.h"
#include "render/pixels.h"
#include "trace/trace.h"

namespace panelhost::window {


struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// A pointer action on the window, as the gauge under it took it.
struct WindowPointer {
    std::optional<std::size_t> gauge;     // the gauge it went to; none: no gauge is there
    gauge::Point at{};                    // in that gauge's own pixels
    std::vector<panel::Dispatch> left;    // leaves told to the gauge the pointer came from
    panel::PointerOutcome outcome;        // in the gauge it went to
};

struct LiveGauge {
    std::string label;                    // "gauge00", or the module's file name
    std::filesystem::path module_file;
    std::string gauge_name;               // as the module names it (module text: escape before printing)
    panel::GaugeInstance* instance = nullptr;
    std::size_t module = 0;               // index into the window's modules
    Box box;                              // where it is drawn, window pixels
    int natural_width = 0, natural_height = 0;   // its background bitmap's size
    std::optional<std::string> tooltip;   // module text
    Box tooltip_area;                     // window pixels
    std::optional<std::string> fault;     // the last update cycle's fault (module text inside)
};

// The files a window reads besides the panel file (each module where open()
// looks for it first, and the picture), with what each is to the window, so
// that a command can keep its outputs off them before anything runs.
struct NamedFile {
    std::string role;              // "module QV_VornVA of the panel file"
    std::filesystem::path path;
};
std::vector<NamedFile> named_files(const panelfile::PanelFile& file, const panelfile::Window& window,
                                   const std::filesystem::path& module_dir);

class PanelWindow {
public:
    struct Options {
        std::filesystem::path module_dir;    // searched before the panel file's folder
        std::filesystem::path library_dir;   // where LoadLibraryA looks; empty: the first module's folder
        std::uint64_t budget = emu::kDefaultBudget;   // instructions per guest call
        std::chrono::milliseconds timeout{5000};   // wall-clock time per guest call
        std::vector<trace::Sink*> sinks;     // attached before the first guest call
        // Told of the window's host once it is made, before any guest code
        // runs in it, with which file each of its modules comes from (the
        // window loads them from the bytes it read); and once the window
        // is closed, just before the host goes (a debugger follows it).
        using ModuleFile = std::function<std::filesystem::path(const win::Module&)>;
        std::function<void(panel::Host&, ModuleFile)> host_made;
        std::function<void(panel::Host&)> host_going;
        // Names the source line of each fault (panel::HostOptions); none: no source lines.
        std::shared_ptr<debuginfo::SourceLines> source_lines;
    };
    // An error of kind input when the panel file or a file it names cannot
    // be used (missing, malformed, a gauge name the module lacks); otherwise
    // the module's own (it did not load, or faulted).
    using Opened = Result<std::unique_ptr<PanelWindow>>;

    // Loads the modules and sets every gauge up (import table, init hook,
    // pre-initialise).
    static Opened open(const panelfile::PanelFile& file, const panelfile::Window& window, const Options& options);
    static Opened open_gauge(const std::filesystem::path& module_file, const Options& options);
    ~PanelWindow();

    panel::Host& host() { return *host_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::vector<LiveGauge>& gauges() { return gauges_; }
    const std::vector<LiveGauge>& gauges() const { return gauges_; }
    const std::vector<std::filesystem::path>& module_files() const { return module_files_; }

    // One update cycle of every gauge, in drawing order. A gauge that faults
    // keeps the message in its `fault` and the others go on; false when any
    // faulted.
    bool update();
    // The element tree of a gauge as its records stand now.
    Result<panel::ElementTree> elements(const LiveGauge& gauge) const;
    // The window: its background (a picture, dark grey, or for a single
    // gauge nothing), then each gauge drawn and scaled into its box.
    Result<render::Frame> draw();
    // The same, asking `go_on` before each gauge: nothing (no picture, no
    // error) once it says no, so that a long drawing can be given up.
    Result<std::optional<render::Frame>> draw(const std::function<bool()>& go_on);
    // ---- the pointer, in window pixels
    // The gauge drawn on top at a point (the last placed whose box holds it).
    std::optional<std::size_t> gauge_at(int x, int y) const;
    // A window point in a gauge's own pixels, through its scale.
    static gauge::Point to_gauge(const LiveGauge& gauge, int x, int y);
    // One action (as panel::Host::pointer takes it) at a window point: it
    // goes to the gauge under the point, or to the gauge a press gave the
    // pointer to, for that button's drags and release; a gauge the pointer
    // left is told so first. A fault names the gauge's module file.
    Result<WindowPointer> pointer(std::uint32_t action, int x, int y);
    // The pointer left the window.
    Result<void> pointer_gone();
    // The cursor over a window point (the arrow where no gauge is).
    Result<std::int32_t> cursor_at(int x, int y) const;

    // Pre-kill, deinit hooks, unload; the first fault, naming its module
    // file. The window cannot be drawn afterwards.
    Result<void> close();

private:
    PanelWindow() = default;
    // The window's host, made as the options say, its modules loaded from
    // `library_dir` (the error names `label`).
    Result<void> make_host(const Options& options, const std::filesystem::path& library_dir, const std::string& label);
    std::unique_ptr<panel::Host> host_;
    int width_ = 0, height_ = 0;
    std::optional<render::Frame> background_;   // none: transparent
    std::vector<panel::GaugeModule*> modules_;
    std::vector<std::unique_ptr<render::ModuleBitmaps>> bitmaps_;
    std::vector<std::filesystem::path> module_files_;
    std::vector<LiveGauge> gauges_;
    bool closed_ = false;
    std::optional<std::size_t> hover_;    // the gauge the last pointer action went to
    std::optional<std::size_t> held_;     // the gauge a press gave the pointer to
    std::uint32_t held_release_ = 0;      // and the release that ends it
    std::function<void(panel::Host&)> host_going_;
    // Each module's file by the name it was loaded under; shared with the
    // ModuleFile handed to host_made.
    std::shared_ptr<std::map<std::string, std::filesystem::path>> files_by_name_ =
        std::make_shared<std::map<std::string, std::filesystem::path>>();
};

}  // namespace panelhost::window
