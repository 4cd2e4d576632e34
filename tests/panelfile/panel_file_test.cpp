// The panel-file grammar: what it accepts, what it warns about, and the
// errors that name the file, the line and the cause.
#include <gtest/gtest.h>

#include <string>

#include "panelfile/panel_file.h"

namespace panelhost::panelfile {
namespace {

TEST(PanelFile, ReadsWindowsAndGauges) {
    auto panel = parse_panel_file(
        "; a comment\n"
        "# another\n"
        "[WINDOW01]\n"
        "Size_MM = 400 , 300\n"
        "  GAUGE02 = B!Two ,  10 , -5 , 64\n"
        "gauge00=A!One,1,2,30,40   ; inline comment\n"
        "File = back.png\n"
        "[Window00]\n"
        "size_mm=10,10\n",
        "p/panel.cfg");
    ASSERT_TRUE(panel) << panel.error().message;
    EXPECT_TRUE(panel->warnings.empty());
    // Windows are ordered by their number: Window00, written last, comes first.
    ASSERT_EQ(panel->windows.size(), 2u);
    EXPECT_EQ(panel->windows[0].number, 0);
    // window(N) finds a window by its number, not its position in the list.
    const Window* w = panel->window(1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->line, 3);
    EXPECT_EQ(w->width, 400);
    EXPECT_EQ(w->height, 300);
    EXPECT_EQ(w->background, "back.png");
    ASSERT_EQ(w->gauges.size(), 2u);
    // Drawing order is ascending NN, whatever the order of the lines.
    const PlacedGauge& first = w->gauges[0];
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(first.line, 6);
    EXPECT_EQ(first.module, "A");
    EXPECT_EQ(first.gauge, "One");
    EXPECT_EQ(first.x, 1);
    EXPECT_EQ(first.y, 2);
    EXPECT_EQ(first.width, 30);
    EXPECT_EQ(first.height, 40);
    const PlacedGauge& second = w->gauges[1];
    EXPECT_EQ(second.number, 2);
    EXPECT_EQ(second.module, "B");
    EXPECT_EQ(second.y, -5);
    EXPECT_EQ(second.width, 64);
    // With three numbers after the name, only the width is given and the height stays empty.
    EXPECT_FALSE(second.height);
}

// A box may start up to 4096 pixels off the window either way (the errors
// below refuse one more).
TEST(PanelFile, GaugePositionsReachTheirBounds) {
    // Positions of -4096 and 4096 are accepted in both x and y.
    auto panel = parse_panel_file("[Window00]\nsize_mm=10,10\ngauge00=A!A, -4096, 4096\ngauge01=A!A, 4096, -4096\n",
                                  "panel.cfg");
    ASSERT_TRUE(panel) << panel.error().message;
    const auto& gauges = panel->windows.at(0).gauges;
    ASSERT_EQ(gauges.size(), 2u);
    EXPECT_EQ(gauges[0].x, -4096);
    EXPECT_EQ(gauges[0].y, 4096);
    EXPECT_EQ(gauges[1].x, 4096);
    EXPECT_EQ(gauges[1].y, -4096);
}

// An unknown section is warned once, at its header; the keys inside it are not warned. An unknown
// key in a known section is warned on its own line.
TEST(PanelFile, WarnsOnceForEachUnknownSectionAndKey) {
    auto panel = parse_panel_file(
        "[Window Titles]\n"
        "Window00=Main\n"
        "Window01=Other\n"
        "[Window00]\n"
        "size_mm=10,10\n"
        "position=7\n"
        "visible=1\n"
        "[Views]\n",
        "panel.cfg");
    ASSERT_TRUE(panel) << panel.error().message;
    // The warnings come in line order, each as "file:line:".
    ASSERT_EQ(panel->warnings.size(), 4u);
    EXPECT_EQ(panel->warnings[0], "panel.cfg:1: unknown section [Window Titles] ignored");
    EXPECT_EQ(panel->warnings[1], "panel.cfg:6: unknown key position in [Window00] ignored");
    EXPECT_EQ(panel->warnings[2], "panel.cfg:7: unknown key visible in [Window00] ignored");
    EXPECT_EQ(panel->warnings[3], "panel.cfg:8: unknown section [Views] ignored");
}

TEST(PanelFile, ErrorsNameTheFileTheLineAndTheCause) {
    const std::string window = "[Window00]\nsize_mm=100,100\n";
    std::string many = window;
    for (int i = 0; i < 65; ++i) many += "gauge" + std::string(i < 10 ? "0" : "") + std::to_string(i % 100) + "=A!A,0,0\n";
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {window + "gauge00=A!A, 1, x\n", "panel.cfg:3: gauge00: bad number for y: \"x\""},
        {window + "gauge00=A!A, 4097, 0\n", "panel.cfg:3: gauge00: bad number for x: \"4097\" (-4096 to 4096)"},
        {window + "gauge00=A!A, -4097, 0\n", "panel.cfg:3: gauge00: bad number for x: \"-4097\""},
        {window + "gauge00=A!A, 0, 4097\n", "panel.cfg:3: gauge00: bad number for y: \"4097\""},
        {window + "gauge00=A!A, 0, -4097\n", "panel.cfg:3: gauge00: bad number for y: \"-4097\""},
        {window + "gauge00=A!A, 0, 2147483648\n", "panel.cfg:3: gauge00: bad number for y: \"2147483648\""},
        {window + "gauge00=A!A, 1, 2, 0\n", "panel.cfg:3: gauge00: bad number for w"},
        {window + "gauge00=A!A, 1, 2, 3, 4, 5\n", "panel.cfg:3: gauge00=A!A, 1, 2, 3, 4, 5: expected Module!Gauge"},
        {window + "gauge00=A, 1, 2\n", "panel.cfg:3: gauge00: \"A\" is not Module!Gauge"},
        {window + "gauge00=A!, 1, 2\n", "panel.cfg:3: gauge00: no gauge name"},
        {window + "gauge00=../A!A, 1, 2\n", "panel.cfg:3: gauge00: module \"../A\" is a name with a path"},
        {window + "gauge00=C:A!A, 1, 2\n", "a name with a path"},
        {window + "gauge00=dir\\A!A, 1, 2\n", "a name with a path"},
        {window + "file=/etc/passwd\n", "panel.cfg:3: file=/etc/passwd: a name with a path"},
        {window + "gauge00=A!A,0,0\nGauge00=A!A,0,0\n", "panel.cfg:4: gauge00 is given twice in [Window00] (first on line 3)"},
        {"[Window00]\nsize_mm=4097,10\n", "panel.cfg:2: bad number in size_mm=4097,10"},
        {"[Window00]\nsize_mm=10\n", "panel.cfg:2: bad number in size_mm=10"},
        {"[Window00]\ngauge00=A!A,0,0\n", "panel.cfg:1: [Window00] has no size_mm=W,H"},
        {"[Window00]\nsize_mm=10,10\nthis is not a key\n", "panel.cfg:3: not a [section] or key=value line"},
        {window + "gauge00=A!A,0,0" + std::string(300, ' ') + "x\n", "panel.cfg:3: line longer than"},
        {"; nothing\n", "panel.cfg: no [WindowNN] section"},
        {many, "panel.cfg:67: more than 64 gauges in one window"},
    };
    // Every case must fail. Its error must carry the cause in the message and name the file that
    // was passed in.
    for (const Case& c : cases) {
        auto panel = parse_panel_file(c.text, "panel.cfg");
        ASSERT_FALSE(panel) << c.text;
        EXPECT_NE(panel.error().message.find(c.says), std::string::npos) << c.says << "\n" << panel.error().message;
        EXPECT_EQ(panel.error().file, "panel.cfg");
    }
}

// load_panel_file reads the shipped panel from disk. It is the same file whose three gauges the
// CLI test prints.
TEST(PanelFile, ShippedPanelPlacesTheThreeGauges) {
    auto panel = load_panel_file(std::filesystem::path(SOURCE_DIR) / "aircraft" / "panel.cfg");
    ASSERT_TRUE(panel) << panel.error().message;
    EXPECT_TRUE(panel->warnings.empty());
    ASSERT_EQ(panel->windows.size(), 1u);
    const Window& w = panel->windows[0];
    EXPECT_EQ(w.width, 620);
    EXPECT_EQ(w.height, 280);
    ASSERT_EQ(w.gauges.size(), 3u);
    EXPECT_EQ(w.gauges[0].module, "QV_VornVA");
    EXPECT_EQ(w.gauges[1].module, "QV_Vorn_GearCtrls");
    EXPECT_EQ(w.gauges[2].gauge, "QV_VornGenerWng");
    EXPECT_EQ(w.gauges[2].x, 480);
    EXPECT_EQ(w.gauges[2].y, 76);
}

}  // namespace
}  // namespace panelhost::panelfile
