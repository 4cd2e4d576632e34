// The page's JSON of the runner's state: module text escaped wherever it
// appears, numbers the page parses as text in panelhost's own format, and
// null for what is not there.
#include <gtest/gtest.h>

#include <cmath>

#include "serve/state.h"

using panelhost::serve::State;
using panelhost::serve::to_json;

// Each field that can carry module text gets the same hostile string, and each optional field is
// left unset on a second gauge and a second token, so one test covers both escaping and nulls.
TEST(StateJson, ModuleTextIsEscapedAndAbsentFieldsAreNull) {
    // A control byte plus a lone byte that is not valid UTF-8; the escaped form writes each as
    // backslash, x and two lowercase hex digits, while printable bytes pass through.
    const std::string hostile = "a\x1b[2Jb\xff";
    const std::string escaped = "a\\x1b[2Jb\\xff";
    State state;
    state.title = "panel.cfg [Window00]";
    state.rate = 18.0;
    state.reload_error = hostile;
    state.error = hostile;
    state.gauges.push_back({.label = "gauge00",
                            .module = "m.gau",
                            .gauge = hostile,
                            .box = {1, 2, 30, 40},
                            .tooltip = hostile,
                            .fault = hostile,
                            .elements = {{.index = 1,
                                          .kind = 1,
                                          .resource_id = 0x1100,
                                          .token = 752,
                                          .result = -10.0,
                                          .draw_flags = 0x40000187}}});
    state.gauges.push_back({.label = "gauge01", .module = "n.gau", .gauge = "lamp", .elements = {{.kind = 0}}});
    state.tokens.push_back({.token = 752, .name = "volts", .unit = hostile, .description = hostile,
                            .range = panelhost::panelfile::TokenRange{0, 40}, .step = 0.1, .value = 28.5});
    // A token with only a number and a NaN value: its metadata must come out null, and the value
    // still prints as the text "nan".
    state.tokens.push_back({.token = 566, .value = std::nan("")});
    // A trace entry is expected as one JSON string holding its own object text, not as a nested
    // object.
    state.trace = {{7, panelhost::trace::Cycle{.instance = 0, .number = 3}}};

    const auto json = to_json(state);
    EXPECT_EQ(json["reload_error"], escaped);
    EXPECT_EQ(json["error"], escaped);
    const auto& g = json["gauges"][0];
    EXPECT_EQ(g["gauge"], escaped);
    EXPECT_EQ(g["tooltip"], escaped);
    EXPECT_EQ(g["fault"], escaped);
    EXPECT_EQ(g["box"], (panelhost::json::Json{1, 2, 30, 40}));
    const auto& e = g["elements"][0];
    EXPECT_EQ(e["kind"], "needle");
    // Resource ids and flags print as 0x with eight hex digits, zero-padded: 0x1100 becomes
    // "0x00001100".
    EXPECT_EQ(e["id"], "0x00001100");
    EXPECT_EQ(e["token"], 752);
    // Results print without a trailing fraction, so -10.0 becomes "-10".
    EXPECT_EQ(e["result"], "-10");
    EXPECT_EQ(e["flags"], "0x40000187");
    // Flag bits without a name are listed as "unknown" with the same eight-digit hex form.
    EXPECT_EQ(e["flag_names"],
              (panelhost::json::Json{"transparent", "erase", "lit", "bilinear", "hidden", "unknown 0x00000100"}));
    const auto& quiet = json["gauges"][1];
    EXPECT_TRUE(quiet["tooltip"].is_null());
    EXPECT_TRUE(quiet["fault"].is_null());
    EXPECT_TRUE(quiet["elements"][0]["token"].is_null());
    EXPECT_TRUE(quiet["elements"][0]["result"].is_null());

    const auto& named = json["tokens"][0];
    EXPECT_EQ(named["name"], "volts");
    EXPECT_EQ(named["unit"], escaped);
    EXPECT_EQ(named["description"], escaped);
    // Range and step stay JSON numbers; only the live value is sent as text.
    EXPECT_EQ(named["range"], (panelhost::json::Json{0.0, 40.0}));
    EXPECT_EQ(named["step"], 0.1);
    EXPECT_EQ(named["value"], "28.5");
    const auto& bare = json["tokens"][1];
    for (const char* key : {"name", "unit", "description", "range", "step"})
        EXPECT_TRUE(bare[key].is_null()) << key;
    EXPECT_EQ(bare["value"], "nan");
    EXPECT_EQ(json["trace"], (panelhost::json::Json{
                                 R"({"seq":7,"event":"cycle","category":"life","instance":0,"number":3})"}));
    // Every string the page reads as text is valid UTF-8 once escaped.
    EXPECT_NO_THROW((void)json.dump());
}
