/*
 * Builds and runs a panel window. open first finds every placed gauge's module file, looking in
 * the module folder and then beside the panel file. It then reads and scales the background, makes
 * a panel::Host, loads each distinct module once and makes one gauge instance per placement, sized
 * from the gauge's root bitmap. open_gauge does the same for a single module file shown at its own
 * size. After that, update runs every gauge's cycle, and draw composites the gauges over the
 * background in placement order. pointer and cursor_at map window pixels into the topmost gauge.
 * close kills the gauges and unloads the modules, and the destructor calls it.
 */
#include "window/panel_window.h"

#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "files/input.h"
#include "render/dib.h"
#include "render/gauge_scene.h"
#include "render/painter.h"
#include "render/png_file.h"
#include "render/scale.h"
#include "text/untrusted.h"
#include "win/library_folder.h"

namespace panelhost::window {

using panelfile::gauge_key;
using panelfile::kMaxWindowSide;
using panelfile::PanelFile;
using panelfile::PlacedGauge;
using panelfile::Window;

namespace {

// The window's own colour where no background picture is given.
constexpr render::Rgba kWindowGrey{48, 48, 50, 255};

// An input the window cannot use, lying with `file`.
std::unexpected<Error> input_error(const std::filesystem::path& file, std::string message) {
    return fail(ErrorKind::input, std::move(message), file);
}

// A background is only ever shrunk or enlarged into a window, so it need
// not be larger than the largest window; scaling costs 16 bytes a pixel.
constexpr std::uint64_t kMaxBackgroundPixels = std::uint64_t(kMaxWindowSide) * kMaxWindowSide;

// A background picture: a .bmp file (file header, then a bitmap as the
// renderer decodes it) or any PNG, its size checked before it is decoded.
std::expected<render::Frame, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
    // A PNG is recognised by its four signature bytes, and decode_png is given the same pixel
    // bound as a BMP.
    if (bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G') {
        auto png = render::decode_png(bytes, kMaxBackgroundPixels);
        if (!png) return std::unexpected(png.error().message);
        // Where nothing is, nothing is: no colour under alpha 0, as in every
        // frame the renderer draws.
        for (auto& p : png->pixels)
            if (p.a == 0) p = {};
        return std::move(*png);
    }
    // A .bmp file has a 14-byte file header before its bitmap, so anything shorter or not starting
    // with "BM" is refused.
    if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return std::unexpected("neither a BMP nor a PNG file");
    // The dimensions of the information header (decode_dib reports a short one).
    const auto i32 = [&](std::size_t at) {
        // Reads a little-endian signed 32-bit value at `at`.
        return static_cast<std::int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                         static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    // The information header starts at byte 14, with its width at offset 4 and its height at
    // offset 8. The height is taken as an absolute value because a negative BMP height only means
    // rows run top-down. The size is checked here, before decode_dib allocates anything.
    if (bytes.size() >= 14 + 12) {
        const std::int64_t width = i32(14 + 4), height = std::llabs(static_cast<std::int64_t>(i32(14 + 8)));
        if (auto beyond = render::picture_beyond_limits("BMP", width, height, kMaxBackgroundPixels))
            return std::unexpected(*beyond);
    }
    auto dib = render::decode_dib(std::span(bytes).subspan(14), kMaxBackgroundPixels);
    if (!dib) return std::unexpected(dib.error().message);
    // BMP pixels carry no alpha here, so every pixel becomes opaque.
    render::Frame frame(dib->width, dib->height);
    for (int y = 0; y < dib->height; ++y)
        for (int x = 0; x < dib->width; ++x) {
            const auto& c = dib->at(x, y);
            frame.at(x, y) = {c.r, c.g, c.b, 255};
        }
    return frame;
}

// The folders a panel file's modules are looked for in, in order. A module
// name matches its file in any letter case, as on Windows.
std::vector<files::Folder> module_folders(const std::filesystem::path& module_dir, const std::filesystem::path& folder) {
    // When module_dir is given it comes first, so a module there wins over one of the same name
    // beside the panel file.
    std::vector<files::Folder> folders;
    if (!module_dir.empty()) folders.push_back({.dir = module_dir, .what = "the module folder", .ignore_case = true});
    folders.push_back({.dir = folder, .what = "the panel file's folder", .ignore_case = true});
    return folders;
}

std::filesystem::path panel_folder(const PanelFile& file) {
    // A panel file named without a folder gets ".", so joined paths stay relative to the working
    // directory.
    return file.path.parent_path().empty() ? std::filesystem::path(".") : file.path.parent_path();
}

// The tooltip text of a gauge and the area it belongs to, in the gauge's own
// pixels: the parent area its data slot names; a zero box (or no area)
// means the whole gauge.
void read_tooltip(const panel::Host& host, std::uint32_t header, LiveGauge& g) {
    // The first mouse rectangle with a tooltip is used. Its nonzero data field is matched against
    // other rectangles' addresses to find its parent area. Because the inner loop does not stop,
    // the last matching parent with a nonzero box wins.
    auto view = host.gauge_view(header);
    if (!view) return;
    for (const auto& r : view->mouse_rects) {
        if (!r.tooltip) continue;
        g.tooltip = r.tooltip;
        Box area{0, 0, g.natural_width, g.natural_height};
        for (const auto& parent : view->mouse_rects)
            if (parent.address == r.record.data && r.record.data != 0) {
                const auto& b = parent.record.box;
                if (b.width != 0 || b.height != 0)
                    area = {static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width),
                            static_cast<int>(b.height)};
            }
        // Into window pixels, scaled with the gauge.
        const double sx = double(g.box.width) / g.natural_width, sy = double(g.box.height) / g.natural_height;
        g.tooltip_area = {g.box.x + int(area.x * sx), g.box.y + int(area.y * sy), int(area.width * sx + 0.5),
                          int(area.height * sy + 0.5)};
        return;
    }
}

}  // namespace

// Unlike open, a lookup that fails with an error is treated here the same as not found, so every
// gauge still gets an entry with its expected path.
std::vector<NamedFile> named_files(const PanelFile& file, const Window& window,
                                   const std::filesystem::path& module_dir) {
    const auto folder = panel_folder(file);
    std::vector<NamedFile> named;
    for (const auto& g : window.gauges) {
        // Where open() finds it; where it would be, when it is not there.
        std::filesystem::path path = folder / (g.module + ".gau");
        for (const auto& f : module_folders(module_dir, folder)) {
            auto entry = files::find_in_folder(f, g.module + ".gau", win::kModuleFile);
            if (entry && *entry) {
                path = f.dir / (*entry)->name;
                break;
            }
        }
        named.push_back({"module " + g.module + " of the panel file", path});
    }
    if (!window.background.empty()) named.push_back({"the panel file's picture", folder / window.background});
    return named;
}

// close's result is dropped here. host_going_ runs after close, while host_ is still alive,
// because members are destroyed only after this body.
PanelWindow::~PanelWindow() {
    (void)close();
    if (host_ && host_going_) host_going_(*host_);
}

// The resolver handed to host_made captures a copy of the files_by_name_ pointer. Files that open
// records after this call are therefore still found by it. It falls back to the module's own path.
Result<void> PanelWindow::make_host(const Options& options, const std::filesystem::path& library_dir,
                                    const std::string& label) {
    auto host = panel::Host::create({.library_dir = library_dir, .budget = options.budget, .timeout = options.timeout,
                                     .source_lines = options.source_lines});
    if (!host) return fail(label + ": ", host.error());
    host_ = std::move(*host);
    // Sinks are attached before any module loads, so loading and init are traced.
    for (auto* sink : options.sinks) host_->trace().attach(sink);
    host_going_ = options.host_going;
    if (options.host_made)
        options.host_made(*host_, [files = files_by_name_](const win::Module& m) {
            auto it = files->find(m.name);
            return it == files->end() ? m.path : it->second;
        });
    return {};
}

PanelWindow::Opened PanelWindow::open(const PanelFile& file, const Window& window, const Options& options) {
    const auto folder = panel_folder(file);
    const auto at = [&](int line) { return file_line(file.path, line); };

    // Find every module file first: a wrong name is the panel file's fault.
    // Each is looked up as LoadLibraryA looks up a library: by its name in
    // the folder, a symbolic link followed only inside it.
    const auto folders = module_folders(options.module_dir, folder);
    struct Found {
        files::Folder folder;
        files::FolderEntry entry;
    };
    // found[i] belongs to window.gauges[i]; the loading loop below indexes both by the same i.
    std::vector<Found> found;
    for (const auto& g : window.gauges) {
        std::optional<Found> here;
        for (const auto& f : folders) {
            // A lookup error ends the open at once. An empty result only moves on to the next
            // folder.
            auto entry = files::find_in_folder(f, g.module + ".gau", win::kModuleFile);
            if (!entry) return input_error(file.path, at(g.line) + gauge_key(g.number) + ": " + entry.error().message);
            if (*entry) {
                here = Found{f, **entry};
                break;
            }
        }
        if (!here)
            return input_error(file.path, at(g.line) + "unknown module \"" + text::escape(g.module) + "\": no " +
                               text::escape(g.module) + ".gau " +
                               (options.module_dir.empty()
                                    ? "beside the panel file; give the modules' folder with --module-dir DIR"
                                    : "in " + text::escape(options.module_dir.string()) +
                                          " (--module-dir) or beside the panel file"));
        found.push_back(std::move(*here));
    }

    // From here on, every early return destroys w. Its destructor closes the host and unloads
    // whatever was already loaded.
    std::unique_ptr<PanelWindow> w(new PanelWindow());
    w->width_ = window.width;
    w->height_ = window.height;
    if (!window.background.empty()) {
        const std::string where = at(window.background_line) + "file=";
        auto read = files::read_in_folder({.dir = folder, .what = "the panel file's folder"}, window.background,
                                          {.role = "picture", .max_bytes = render::kMaxPictureFile});
        if (!read) return input_error(folder / window.background, where + read.error().message);
        if (!*read) return input_error(folder / window.background, where + text::escape(window.background) + ": not found beside the panel file");
        auto picture = decode_picture((*read)->bytes);
        if (!picture) return input_error(folder / window.background, where + text::escape(window.background) + ": " + picture.error());
        // The picture is scaled once to the window size; draw copies this frame for each frame it
        // makes.
        w->background_ = render::scale(*picture, window.width, window.height);
    } else {
        w->background_ = render::Frame(window.width, window.height, kWindowGrey);
    }

    // The library folder is options.library_dir, else the folder where the first gauge's module
    // was found, else ".".
    std::filesystem::path library_dir = options.library_dir;
    if (library_dir.empty() && !found.empty()) library_dir = found.front().folder.dir;
    if (library_dir.empty()) library_dir = ".";
    if (auto made = w->make_host(options, library_dir, file.path.string()); !made) return std::unexpected(made.error());

    for (std::size_t i = 0; i < window.gauges.size(); ++i) {
        const PlacedGauge& placed = window.gauges[i];
        const auto& path = found[i].entry.path;
        // The same module placed twice: two instances of one loaded module.
        std::size_t m = 0;
        while (m < w->module_files_.size() && w->module_files_[m] != path) ++m;
        if (m == w->module_files_.size()) {
            auto read = files::read_in_folder(found[i].folder, found[i].entry.name, win::kModuleFile);
            if (!read || !*read)
                return input_error(path, at(placed.line) + gauge_key(placed.number) + ": " +
                                   (read ? found[i].entry.name + ": no longer there" : read.error().message));
            (*w->files_by_name_)[(*read)->name] = path;
            // Loaded from the bytes read, under the file's name: its debug copy lies beside `path`.
            if (options.source_lines) options.source_lines->add_file(path);
            // Load, import binding and module_init run in this order, each once per module file,
            // before any of the module's gauges get an instance.
            auto loaded = w->host_->load_module((*read)->name, std::move((*read)->bytes));
            if (!loaded) return fail_in(path, loaded.error());
            w->modules_.push_back(*loaded);
            w->module_files_.push_back(path);
            w->bitmaps_.push_back(std::make_unique<render::ModuleBitmaps>((*loaded)->image()));
            if (auto r = w->host_->write_import_table(**loaded); !r)
                return fail_in(path, r.error());
            if (auto r = w->host_->module_init(**loaded); !r)
                return fail_in(path, r.error());
        }
        panel::GaugeModule& module = *w->modules_[m];

        // The gauge by its name in the module's gauge table.
        std::optional<std::size_t> index;
        std::string names;
        for (std::size_t k = 0; k < module.gauges().size(); ++k) {
            auto view = w->host_->gauge_view(module.gauges()[k]);
            if (!view) return fail_in(path, view.error());
            // Only the first gauge with the name is taken. names lists every gauge for the error
            // message.
            if (view->name == placed.gauge && !index) index = k;
            names += (names.empty() ? "" : ", ") + text::escape(view->name);
        }
        if (!index)
            return input_error(file.path, at(placed.line) + "gauge \"" + text::escape(placed.gauge) + "\" is not in " +
                               path.filename().string() + " (its gauges: " + (names.empty() ? "none" : names) + ")");

        LiveGauge g;
        g.label = gauge_key(placed.number);
        g.module_file = path;
        g.gauge_name = placed.gauge;
        g.module = m;
        auto instance = w->host_->add_instance(module, *index);
        if (!instance) return fail_in(path, instance.error());
        g.instance = *instance;

        // Its own size: the root bitmap's.
        auto tree = w->host_->read_tree(module.gauges()[*index]);
        if (!tree) return fail_in(path, tree.error());
        if (tree->elements.empty()) return fail(ErrorKind::malformed, path.string() + ": the gauge has no elements to draw", path);
        auto root = w->bitmaps_[m]->get(tree->elements.front().resource_id);
        if (!root) return fail_in(path, root.error());
        g.natural_width = (*root)->width;
        g.natural_height = (*root)->height;
        // A missing height keeps the natural aspect ratio, with at least 1 pixel. Example: width
        // 100 with a natural size of 200x80 gives 100*80/200 + 0.5 = 40.5, which becomes 40. This
        // derived height is checked against kMaxWindowSide.
        const int width = placed.width.value_or(g.natural_width);
        const int height =
            placed.height.value_or(std::max(1, int(double(width) * g.natural_height / g.natural_width + 0.5)));
        if (height > kMaxWindowSide)
            return input_error(file.path, at(placed.line) + g.label + ": the gauge's height would be " + std::to_string(height) +
                               " pixels (at most " + std::to_string(kMaxWindowSide) + ")");
        g.box = {placed.x, placed.y, width, height};
        // The tooltip is read after the box is set, because its area is scaled to the box.
        read_tooltip(*w->host_, module.gauges()[*index], g);

        // The gauge is added to gauges_ only after pre-initialize succeeds. A failure here fails
        // the whole open.
        if (auto r = w->host_->send(*g.instance, gauge::kServicePreInitialize); !r)
            return fail_in(path, r.error());
        w->gauges_.push_back(std::move(g));
    }
    return w;
}

PanelWindow::Opened PanelWindow::open_gauge(const std::filesystem::path& module_file, const Options& options) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(module_file, ec))
        return input_error(module_file, module_file.string() + ": no such module file");
    // A window the gauge's own size, with nothing behind it.
    const std::filesystem::path folder = module_file.parent_path().empty() ? "." : module_file.parent_path();
    // The gauge name is read from the module: gauge 0, like `run`.
    std::unique_ptr<PanelWindow> w(new PanelWindow());
    // Without a library folder, libraries are looked for beside the module file.
    std::filesystem::path library_dir = options.library_dir.empty() ? folder : options.library_dir;
    if (auto made = w->make_host(options, library_dir, module_file.string()); !made) return std::unexpected(made.error());
    auto loaded = w->host_->load_module(module_file);
    if (!loaded) return fail_in(module_file, loaded.error());
    panel::GaugeModule& module = **loaded;
    w->modules_.push_back(&module);
    w->module_files_.push_back(module_file);
    w->bitmaps_.push_back(std::make_unique<render::ModuleBitmaps>(module.image()));
    if (auto r = w->host_->write_import_table(module); !r) return fail_in(module_file, r.error());
    if (auto r = w->host_->module_init(module); !r) return fail_in(module_file, r.error());
    if (module.gauges().empty()) return fail(ErrorKind::malformed, module_file.string() + ": the module has no gauge", module_file);

    LiveGauge g;
    g.label = module_file.filename().string();
    g.module_file = module_file;
    // If the gauge's view cannot be read, gauge_name stays empty.
    if (auto view = w->host_->gauge_view(module.gauges().front())) g.gauge_name = view->name;
    auto instance = w->host_->add_instance(module);
    if (!instance) return fail_in(module_file, instance.error());
    g.instance = *instance;
    auto tree = w->host_->read_tree(module.gauges().front());
    if (!tree) return fail_in(module_file, tree.error());
    if (tree->elements.empty()) return fail(ErrorKind::malformed, module_file.string() + ": the gauge has no elements to draw", module_file);
    auto root = w->bitmaps_[0]->get(tree->elements.front().resource_id);
    if (!root) return fail_in(module_file, root.error());
    g.natural_width = (*root)->width;
    g.natural_height = (*root)->height;
    g.box = {0, 0, g.natural_width, g.natural_height};
    read_tooltip(*w->host_, module.gauges().front(), g);
    if (auto r = w->host_->send(*g.instance, gauge::kServicePreInitialize); !r)
        return fail_in(module_file, r.error());
    // The window takes the gauge's natural size. No background is set, so draw starts each frame
    // from an empty Frame of that size.
    w->width_ = g.natural_width;
    w->height_ = g.natural_height;
    w->gauges_.push_back(std::move(g));
    return w;
}

// Every gauge runs even after one faults. A gauge's fault is recorded on it and cleared by its
// next clean cycle. The result is false when any gauge faulted in this round.
bool PanelWindow::update() {
    bool clean = true;
    for (auto& g : gauges_) {
        if (auto r = host_->update_cycle(*g.instance); !r) {
            g.fault = r.error().message;
            clean = false;
        } else {
            g.fault.reset();
        }
    }
    return clean;
}

Result<panel::ElementTree> PanelWindow::elements(const LiveGauge& gauge) const {
    return host_->elements(*gauge.instance);
}

Result<render::Frame> PanelWindow::draw() {
    // go_on always says yes, so the optional always holds a frame.
    auto drawn = draw([] { return true; });
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    return std::move(**drawn);
}

Result<std::optional<render::Frame>> PanelWindow::draw(const std::function<bool()>& go_on) {
    if (closed_) return fail(ErrorKind::state, "the window is closed");
    // go_on is asked before each gauge. A "no" returns nullopt and drops the partly drawn frame.
    render::Frame frame = background_ ? *background_ : render::Frame(width_, height_);
    for (const auto& g : gauges_) {
        if (!go_on()) return std::nullopt;
        auto tree = host_->elements(*g.instance);
        if (!tree) return fail_in(g.module_file, tree.error());
        auto drawn = render::draw_gauge(*tree, *bitmaps_[g.module]);
        if (!drawn) return fail_in(g.module_file, drawn.error());
        // Scaling is skipped when the gauge already draws at its box size.
        if (drawn->width == g.box.width && drawn->height == g.box.height)
            render::composite(frame, *drawn, g.box.x, g.box.y);
        else
            render::composite(frame, render::scale(*drawn, g.box.width, g.box.height), g.box.x, g.box.y);
    }
    return frame;
}

std::optional<std::size_t> PanelWindow::gauge_at(int x, int y) const {
    // The search runs from the last gauge to the first, so where boxes overlap, the gauge placed
    // later, which is drawn on top, wins.
    for (std::size_t i = gauges_.size(); i-- > 0;)
        if (gauges_[i].box.contains(x, y)) return i;
    return std::nullopt;
}

gauge::Point PanelWindow::to_gauge(const LiveGauge& gauge, int x, int y) {
    // Pixel centres map to pixels; points beyond the box (a held drag) go on
    // at the same scale.
    const auto along = [](int p, int origin, int drawn, int natural) {
        if (drawn <= 0) return std::int32_t{0};
        // Example: box.x 10, drawn width 100, natural width 200. Window x 10 gives (0.5)*200/100 =
        // 1, so gauge x is 1. Window x 9 gives -1, because floor keeps points left of the box
        // negative. A zero-width box maps everything to 0.
        return static_cast<std::int32_t>(std::floor((double(p) - origin + 0.5) * natural / drawn));
    };
    return {along(x, gauge.box.x, gauge.box.width, gauge.natural_width),
            along(y, gauge.box.y, gauge.box.height, gauge.natural_height)};
}

Result<WindowPointer> PanelWindow::pointer(std::uint32_t action, int x, int y) {
    if (closed_) return fail(ErrorKind::state, "the window is closed");
    WindowPointer out;
    // A held pointer's drags and release go to the gauge that holds it.
    const bool held = held_ && (action == gauge::kMouseDrag || action == held_release_);
    out.gauge = held ? held_ : gauge_at(x, y);
    // The gauge the pointer last hovered hears that the pointer is gone before the new target gets
    // the action, and what that produces is returned in out.left.
    if (hover_ && hover_ != out.gauge) {
        const LiveGauge& left = gauges_[*hover_];
        hover_.reset();
        auto leaves = host_->pointer_gone(*left.instance);
        if (!leaves) return fail_in(left.module_file, leaves.error());
        out.left = std::move(*leaves);
    }
    if (!out.gauge) {
        if (action == held_release_) held_.reset(), held_release_ = 0;
        return out;
    }
    const LiveGauge& g = gauges_[*out.gauge];
    out.at = to_gauge(g, x, y);
    hover_ = out.gauge;
    auto outcome = host_->pointer(*g.instance, action, out.at);
    if (!outcome) return fail_in(g.module_file, outcome.error());
    out.outcome = std::move(*outcome);
    // A hold ends with its matching release. A new press below can start a hold again.
    if (action == held_release_) held_.reset(), held_release_ = 0;
    std::uint32_t release = 0;
    switch (action) {
    case gauge::kMouseLeftPress: release = gauge::kMouseLeftRelease; break;
    case gauge::kMouseRightPress: release = gauge::kMouseRightRelease; break;
    case gauge::kMouseMiddlePress: release = gauge::kMouseMiddleRelease; break;
    }
    // A press holds the pointer only when the gauge reports it taken by an area. The release to
    // wait for is stored with the hold.
    if (release && out.outcome.taken.area) held_ = out.gauge, held_release_ = release;
    return out;
}

Result<void> PanelWindow::pointer_gone() {
    // The hold is cleared even on a closed window. pointer_gone is sent only to the hovered gauge
    // of an open window.
    held_.reset();
    held_release_ = 0;
    if (!hover_ || closed_) return {};
    const LiveGauge& g = gauges_[*hover_];
    hover_.reset();
    if (auto r = host_->pointer_gone(*g.instance); !r) return fail_in(g.module_file, r.error());
    return {};
}

Result<std::int32_t> PanelWindow::cursor_at(int x, int y) const {
    const auto g = gauge_at(x, y);
    // Outside every gauge, or once closed, the cursor is the arrow without asking the host.
    if (!g || closed_) return gauge::kCursorArrow;
    auto cursor = host_->cursor_at(*gauges_[*g].instance, to_gauge(gauges_[*g], x, y));
    if (!cursor) return fail_in(gauges_[*g].module_file, cursor.error());
    return *cursor;
}

Result<void> PanelWindow::close() {
    if (closed_ || !host_) return {};
    // closed_ is set first, so a second close, and draw or pointer calls afterwards, do nothing or
    // are refused.
    closed_ = true;
    // Each gauge is killed, then each module's deinit hook and unload; the
    // first fault is the result, and the rest still runs.
    Result<void> first;
    // Only the first failure is kept. first starts as success, so later failures leave it as it
    // is.
    const auto keep = [&](Result<void> r, const std::filesystem::path& file) {
        if (!r && first) first = fail_in(file, r.error());
    };
    for (auto& g : gauges_) keep(host_->send(*g.instance, gauge::kServicePreKill), g.module_file);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        // A module that is no longer loaded is skipped, so deinit and unload are sent only to
        // loaded modules.
        if (!modules_[i]->loaded()) continue;
        keep(host_->module_deinit(*modules_[i]), module_files_[i]);
        keep(host_->unload_module(*modules_[i]), module_files_[i]);
    }
    return first;
}

}  // namespace panelhost::window
