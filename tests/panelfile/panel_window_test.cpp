// A window of gauges in one panel host: one token store for all, a module
// placed twice loaded once, each gauge drawn into its box (scaled or not),
// and the errors that name the panel file's line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "window/panel_window.h"
#include "render/gauge_scene.h"
#include "render/module_bitmaps.h"
#include "render/painter.h"
#include "render/png_file.h"

namespace panelhost::panelfile {
namespace {

namespace fs = std::filesystem;
using window::Box;
using window::PanelWindow;

fs::path scratch(const std::string& name) {
    auto p = fs::temp_directory_path() / ("panelfile-tests-" + std::to_string(::getpid())) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// An empty library folder: no sound library, as in the previews.
PanelWindow::Options options() {
    static const fs::path none = scratch("no-libraries");
    return {.module_dir = DIST_DIR, .library_dir = none};
}

std::unique_ptr<PanelWindow> open(const std::string& text, const fs::path& dir = scratch("panel")) {
    const fs::path file = dir / "panel.cfg";
    std::ofstream(file) << text;
    auto panel = load_panel_file(file);
    EXPECT_TRUE(panel) << panel.error().message;
    if (!panel) return nullptr;
    auto window = PanelWindow::open(*panel, panel->windows.front(), options());
    EXPECT_TRUE(window) << window.error().message;
    return window ? std::move(*window) : nullptr;
}

std::optional<double> result(PanelWindow& w, std::size_t gauge, std::size_t element) {
    auto tree = w.elements(w.gauges()[gauge]);
    if (!tree || element >= tree->elements.size()) return std::nullopt;
    return tree->elements[element].last_result;
}

// The gauge alone, as `run --png` draws it: one life with these tokens.
render::Frame alone(const char* file, const std::vector<std::pair<std::uint32_t, double>>& tokens) {
    auto host = panel::Host::create({.library_dir = options().library_dir});
    for (auto [t, v] : tokens) (*host)->tokens().set(t, v);
    auto module = (*host)->load_module(fs::path(DIST_DIR) / file);
    auto image = pe::Image::parse([&] {
        std::ifstream in(fs::path(DIST_DIR) / file, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }());
    auto tree = (*host)->run_life(**module, 1);
    render::ModuleBitmaps bitmaps(*image);
    return render::render(*render::scene_from_tree(*tree, bitmaps));
}

TEST(PanelWindow, TheGaugesOfAWindowShareOneTokenStore) {
    std::ifstream in(fs::path(SOURCE_DIR) / "aircraft" / "panel.cfg");
    auto w = open(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->gauges().size(), 3u);
    w->host().tokens().set(364, 0);
    w->host().tokens().set(752, 28);
    // 566 = 0: the volts gate is shut and the generator lamp lit; 566 = 1:
    // the volts needle shows 28 and the lamp is dark.
    w->host().tokens().set(566, 0);
    ASSERT_TRUE(w->update());
    EXPECT_EQ(result(*w, 0, 2), 0.0);
    EXPECT_EQ(result(*w, 2, 1), 1.0);
    w->host().tokens().set(566, 1);
    ASSERT_TRUE(w->update());
    EXPECT_EQ(result(*w, 0, 2), 28.0);
    EXPECT_EQ(result(*w, 2, 1), 0.0);

    // Each gauge at its own size lands unchanged in its box, over the
    // window's grey.
    auto frame = w->draw();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 620);
    EXPECT_EQ(frame->height, 280);
    const auto va = alone("QV_VornVA.gau", {{566, 1}, {364, 0}, {752, 28}});
    int differing = 0;
    for (int y = 0; y < va.height; ++y)
        for (int x = 0; x < va.width; ++x)
            if (va.at(x, y).a == 255) differing += frame->at(12 + x, 12 + y) != va.at(x, y);
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(frame->at(0, 0), (render::Rgba{48, 48, 50, 255})) << "the window's own grey";
    EXPECT_TRUE(w->close());
}

TEST(PanelWindow, AModulePlacedTwiceIsLoadedOnce) {
    auto w = open(
        "[Window00]\nsize_mm=400,200\n"
        "gauge00=QV_VornGenerWng!QV_VornGenerWng, 0, 0\n"
        "gauge01=QV_VornGenerWng!QV_VornGenerWng, 200, 0, 64\n");
    ASSERT_TRUE(w);
    ASSERT_EQ(w->gauges().size(), 2u);
    EXPECT_EQ(w->module_files().size(), 1u);
    EXPECT_EQ(&w->gauges()[0].instance->module(), &w->gauges()[1].instance->module());
    EXPECT_NE(w->gauges()[0].instance, w->gauges()[1].instance);
    // A width alone keeps the proportions.
    EXPECT_EQ(w->gauges()[1].box.width, 64);
    EXPECT_EQ(w->gauges()[1].box.height, 64);
    w->host().tokens().set(566, 0);
    ASSERT_TRUE(w->update());
    auto frame = w->draw();
    ASSERT_TRUE(frame);
    // The half-size lamp is the full-size one averaged 2 x 2: compare one
    // opaque block inside the housing.
    const auto& big = *frame;
    for (int y = 40; y < 50; ++y)
        for (int x = 40; x < 50; ++x) {
            const auto& small = big.at(200 + x / 2, y / 2);
            int sum = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) sum += big.at((x / 2) * 2 + dx, (y / 2) * 2 + dy).r;
            EXPECT_NEAR(small.r, sum / 4.0, 0.5 + 1e-9) << x << "," << y;
        }
}

// A drawing can be given up between gauges: asked before each one, it
// stops at the first no, with no picture and no error; asked yes each
// time, it draws what draw() draws.
TEST(PanelWindow, ADrawingIsGivenUpBetweenGauges) {
    auto w = open(
        "[Window00]\nsize_mm=400,200\n"
        "gauge00=QV_VornGenerWng!QV_VornGenerWng, 0, 0\n"
        "gauge01=QV_VornGenerWng!QV_VornGenerWng, 130, 0\n"
        "gauge02=QV_VornGenerWng!QV_VornGenerWng, 260, 0\n");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->update());
    int asked = 0;
    auto cut = w->draw([&] { return ++asked < 2; });
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_FALSE(*cut);
    EXPECT_EQ(asked, 2) << "asked again after the no";
    asked = 0;
    auto whole = w->draw([&] { return ++asked > 0; });
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(asked, 3);
    auto plain = w->draw();
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*whole)->pixels == plain->pixels);
}

TEST(PanelWindow, BackgroundPictureIsScaledToTheWindow) {
    const auto dir = scratch("background");
    render::Frame picture(2, 1);
    picture.at(0, 0) = {200, 0, 0, 255};
    picture.at(1, 0) = {0, 0, 200, 255};
    ASSERT_TRUE(render::write_png(dir / "back.png", picture));
    auto w = open("[Window00]\nsize_mm=40,20\nfile=back.png\n", dir);
    ASSERT_TRUE(w);
    auto frame = w->draw();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at(0, 0), (render::Rgba{200, 0, 0, 255}));
    EXPECT_EQ(frame->at(39, 19), (render::Rgba{0, 0, 200, 255}));
}

// A PNG of one pixel whose header claims width x height.
void write_png_claiming(const fs::path& file, std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(render::write_png(file, render::Frame(1, 1)));
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(b.size(), 33u);
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(16, width);   // IHDR's data starts at 16: width, height, ...
    put(20, height);
    std::uint32_t crc = 0xFFFFFFFF;   // the chunk's CRC-32, over its type and data
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    put(29, ~crc);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Each error names the file it lies with: the panel file's line where the
// panel file is wrong, the module or picture where that is.
TEST(PanelWindow, ErrorsNameTheLineOfThePanelFileOrTheFileTheyLieWith) {
    const std::string head = "[Window00]\nsize_mm=100,100\n";
    struct Case {
        std::string text;
        bool input;
        const char* says;
        const char* file;   // Error::file, in the case's folder
    } cases[] = {
        {head + "gauge00=NoSuchModule!X, 0, 0\n", true, "panel.cfg:3: unknown module \"NoSuchModule\": no NoSuchModule.gau in",
         "panel.cfg"},
        {head + "gauge00=QV_VornVA!QV_VornGenerWng, 0, 0\n", true,
         "panel.cfg:3: gauge \"QV_VornGenerWng\" is not in QV_VornVA.gau (its gauges: QV_VornVA)", "panel.cfg"},
        {head + "file=missing.png\n", true, "panel.cfg:3: file=missing.png: not found beside the panel file", "missing.png"},
        {head + "gauge00=Probe!Probe, 0, 0\n", false, "Probe.gau: it does not export Linkage", "Probe.gau"},
        // A header that asks for 40 billion pixels, in a file of 90 bytes.
        // A FIFO named like a picture: refused, not waited on.
        {head + "file=fifo.png\n", true, "panel.cfg:3: file=fifo.png: it is not a regular file", "fifo.png"},
        {head + "file=huge.png\n", true, "panel.cfg:3: file=huge.png: a PNG of 200000 x 200000 pixels, more than panelhost reads",
         "huge.png"},
    };
    for (const Case& c : cases) {
        const auto dir = scratch("errors");
        std::ofstream(dir / "panel.cfg") << c.text;
        fs::copy_file(fs::path(FIXTURE_DIR) / "host_probe" / "HostProbe.dll", dir / "Probe.gau");
        write_png_claiming(dir / "huge.png", 200000, 200000);
        ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
        auto panel = load_panel_file(dir / "panel.cfg");
        ASSERT_TRUE(panel) << panel.error().message;
        auto window = PanelWindow::open(*panel, panel->windows[0], options());
        ASSERT_FALSE(window) << c.text;
        EXPECT_EQ(window.error().kind == panelhost::ErrorKind::input, c.input);
        EXPECT_NE(window.error().message.find(c.says), std::string::npos) << window.error().message;
        EXPECT_EQ(window.error().file, dir / c.file) << window.error().message;
    }
}

TEST(PanelWindow, ASingleGaugeIsItsOwnTransparentWindow) {
    auto w = PanelWindow::open_gauge(fs::path(DIST_DIR) / "QV_VornVA.gau", options());
    ASSERT_TRUE(w) << w.error().message;
    (*w)->host().tokens().set(566, 1);
    (*w)->host().tokens().set(752, 20);
    ASSERT_TRUE((*w)->update());
    auto frame = (*w)->draw();
    ASSERT_TRUE(frame);
    const auto want = alone("QV_VornVA.gau", {{566, 1}, {752, 20}});
    ASSERT_EQ(frame->width, want.width);
    EXPECT_TRUE(frame->pixels == want.pixels) << "the window is exactly run's frame, transparency included";
    ASSERT_TRUE((*w)->gauges()[0].tooltip);
    EXPECT_EQ(*(*w)->gauges()[0].tooltip, "Volts-Amperes Meter");
    const Box area = (*w)->gauges()[0].tooltip_area;
    EXPECT_EQ(area.width, 256) << "a zero box is the whole gauge";
    EXPECT_EQ(area.height, 256);
}

// The pointer in window pixels: the example gauge drawn twice its size at
// 10,20, the generator lamp over its right-hand part. Each action goes to
// the gauge on top at the point, through that gauge's scale.
TEST(PanelWindowPointer, AWindowPointGoesToTheGaugeOnTopThroughItsScale) {
    const fs::path dir = scratch("pointer");
    fs::copy_file(fs::path(DIST_DIR) / "examples" / "ExampleControls.gau", dir / "ExampleControls.gau");
    auto w = open("[Window00]\nsize_mm=500,400\n"
                  "gauge00=ExampleControls!ExampleControls, 10, 20, 400\n"
                  "gauge01=QV_VornGenerWng!QV_VornGenerWng, 300, 20, 100\n",
                  dir);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->host().events().add({.name = "switch_flipped", .event = 0x11000, .token = 901}));
    struct Case {
        const char* what;
        int x, y;
        std::optional<std::size_t> gauge;
        gauge::Point at;   // in that gauge's pixels
    } cases[] = {
        {"the switch's centre", 91, 129, 0, {40, 54}},
        {"the gauge's top-left pixel", 10, 20, 0, {0, 0}},
        {"its last pixel on the left of the lamp", 299, 339, 0, {144, 159}},
        {"the lamp's gauge lies on top", 300, 20, 1, {0, 0}},
        {"left of the gauge", 9, 129, std::nullopt, {}},
        {"below both", 200, 340, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(w->gauge_at(c.x, c.y), c.gauge);
        auto p = w->pointer(gauge::kMouseMove, c.x, c.y);
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->gauge, c.gauge);
        if (c.gauge) EXPECT_EQ((std::pair{p->at.x, p->at.y}), (std::pair{c.at.x, c.at.y}));
    }

    // A click on the switch posts its event; the lamp follows at the next cycle.
    for (std::uint32_t action : {gauge::kMouseLeftPress, gauge::kMouseLeftRelease}) {
        auto p = w->pointer(action, 91, 129);
        ASSERT_TRUE(p) << p.error().message;
    }
    EXPECT_EQ(w->host().tokens().get(901), 1.0);
    ASSERT_TRUE(w->update());
    EXPECT_EQ(result(*w, 0, 2), 1.0) << "the lamp is lit";
    EXPECT_EQ(*w->cursor_at(91, 129), gauge::kCursorHand);
    EXPECT_EQ(*w->cursor_at(280, 270), gauge::kCursorGrab) << "the knob at 136,134 in the gauge's pixels";
    EXPECT_EQ(*w->cursor_at(5, 5), gauge::kCursorArrow) << "no gauge there";

    // The wheel over the knob, through its handler: three notches up.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->pointer(gauge::kMouseWheelUp, 280, 270));
    ASSERT_TRUE(w->update());
    EXPECT_EQ(result(*w, 0, 4), 3.0) << "the dial needle shows the knob";
}

}  // namespace
}  // namespace panelhost::panelfile
