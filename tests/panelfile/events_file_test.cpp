// The events file: its schema, the tokens it names through the tokens file,
// its errors (bad ids, unknown tokens, values out of range, deep nesting),
// and the example gauge's shipped pair of files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "panelfile/events_file.h"

namespace panelhost::panelfile {
// A namespace of its own: the files of a unity batch share one.
namespace events_file_test {

// Points at the shipped example gauge's folder; SOURCE_DIR has to come from the build. The last
// test reads tokens.toml, events.toml and ExampleControls.gau from here.
const std::filesystem::path kExample = std::filesystem::path(SOURCE_DIR) / "examples" / "controls";

// Builds the tokens file that most cases share: switch is 901 with range [0, 1], trim is 902 with
// range [-5, 5], and heading is 903 with no range at all. If the parse fails, the EXPECT records
// it and an empty TokenNames comes back, so the calling test fails on its own messages.
TokenNames names() {
    auto n = TokenNames::parse(R"(
[switch]
token = 901
range = [0, 1]

[trim]
token = 902
range = [-5, 5]

[heading]
token = 903
)", "t.toml");
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(TokenNames{});
}

// Covers each kind of action once: a toggle found through a token name, an add that takes its
// bounds from the token, an add on a raw token number with its own range and wrapping, and a set
// on the largest 32-bit id.
TEST(EventsFile, ReadsToggleSetAndAddWithTheirTokensAndBounds) {
    auto table = parse_events(R"(
[flip]
event = 0x11000
token = "switch"
toggle = [0, 1]
description = "flips it"

[trim_up]
event = 2
token = "trim"
add = 0.5

[turn]
event = 3
token = 903
add = -10
range = [0, 360]
at_bounds = "wrap"

[centre]
event = 4294967295
token = "trim"
set = 0
)", "e.toml", names());
    // ASSERT stops the test here, so a failed parse never reaches the find() calls below.
    ASSERT_TRUE(table) << table.error().message;
    ASSERT_EQ(table->all().size(), 4u);
    const panel::EventAction* flip = table->find(0x11000);
    ASSERT_NE(flip, nullptr);
    EXPECT_EQ(flip->name, "flip");
    EXPECT_EQ(flip->token, 901u);
    EXPECT_EQ(flip->op, panel::EventOp::toggle);
    const panel::EventAction* trim = table->find(2);
    ASSERT_NE(trim, nullptr);
    // trim_up gives no range of its own, so its bounds come from trim's [-5, 5] and at_bounds
    // falls back to clamp.
    EXPECT_EQ(trim->low, -5.0) << "the token's range is the default bounds";
    EXPECT_EQ(trim->high, 5.0);
    EXPECT_EQ(trim->at_bounds, panel::AtBounds::clamp);
    // describe() puts the amount, the bounds and the wrap mode together in one line of text.
    EXPECT_EQ(panel::describe(*table->find(3)), "add -10 within [0, 360] wrapped");
    // 4294967295 is 0xFFFFFFFF, the highest id that fits in 32 bits; one more, 0x100000000, is
    // refused in the error cases.
    EXPECT_EQ(table->find(0xFFFFFFFF)->op, panel::EventOp::set);
}

// Each case's says only has to appear somewhere in the message. Where it begins with "e.toml:N:
// key", it fixes the file, the line and the key path.
TEST(EventsFile, ErrorsNameTheFileTheLineAndTheCause) {
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const std::string deep = "[a]\nevent = 1\ntoken = 901\ntoggle = " + std::string(20, '[') + std::string(20, ']') + "\n";
    const Case cases[] = {
        // bad ids
        {"id 0", "[a]\nevent = 0\ntoken = 901\ntoggle = [0, 1]\n", "e.toml:2: a.event: expected an event id"},
        {"negative id", "[a]\nevent = -3\ntoken = 901\ntoggle = [0, 1]\n", "e.toml:2: a.event: expected an event id"},
        {"id past 32 bits", "[a]\nevent = 0x100000000\ntoken = 901\ntoggle = [0, 1]\n", "e.toml:2: a.event"},
        {"id as text", "[a]\nevent = \"1\"\ntoken = 901\ntoggle = [0, 1]\n", "e.toml:2: a.event"},
        {"an id twice", "[a]\nevent = 5\ntoken = 901\nset = 1\n[b]\nevent = 5\ntoken = 901\nset = 0\n",
         "e.toml:5: b: event 0x5 has an action already (a)"},
        {"no id", "[a]\ntoken = 901\nset = 1\n", "e.toml:1: a: no event id"},
        // unknown tokens
        {"a name the tokens file lacks", "[a]\nevent = 1\ntoken = \"swich\"\nset = 1\n",
         "e.toml:3: a.token: bad token \"swich\": no such name in the tokens file"},
        {"token 0", "[a]\nevent = 1\ntoken = 0\nset = 1\n", "e.toml:3: a.token: expected a token number"},
        {"a token of the wrong type", "[a]\nevent = 1\ntoken = 1.5\nset = 1\n", "e.toml:3: a.token: expected a token"},
        {"no token", "[a]\nevent = 1\nset = 1\n", "e.toml:1: a: no token"},
        // values out of range
        {"toggle outside the token's range", "[a]\nevent = 1\ntoken = \"switch\"\ntoggle = [0, 2]\n",
         "e.toml:1: a: toggles between 0 and 2, outside switch's range [0, 1]"},
        {"set outside the range", "[a]\nevent = 1\ntoken = \"trim\"\nset = 6\n", "sets 6, outside trim's range [-5, 5]"},
        {"bounds outside the range", "[a]\nevent = 1\ntoken = \"trim\"\nadd = 1\nrange = [0, 10]\n",
         "its range [0, 10] is not within trim's range [-5, 5]"},
        {"an add wider than its bounds", "[a]\nevent = 1\ntoken = \"trim\"\nadd = 11\n", "adds 11, more than its range"},
        {"an add with no bounds", "[a]\nevent = 1\ntoken = 903\nadd = 1\n", "add needs bounds"},
        {"an add of nothing", "[a]\nevent = 1\ntoken = 903\nadd = 0\nrange = [0, 1]\n", "e.toml:4: a.add: adds nothing"},
        {"inverted bounds", "[a]\nevent = 1\ntoken = 903\nadd = 1\nrange = [5, 1]\n", "low must be below high"},
        {"nan", "[a]\nevent = 1\ntoken = 903\nset = nan\n", "e.toml:4: a.set: expected a finite number"},
        {"inf in a toggle", "[a]\nevent = 1\ntoken = 903\ntoggle = [0, inf]\n", "e.toml:4: a.toggle"},
        {"a toggle of one value", "[a]\nevent = 1\ntoken = 903\ntoggle = [1, 1]\n", "toggles between one value only"},
        // the schema
        {"two actions", "[a]\nevent = 1\ntoken = 903\nset = 1\ntoggle = [0, 1]\n", "exactly one of"},
        {"no action", "[a]\nevent = 1\ntoken = 903\n", "exactly one of"},
        {"bounds on a set", "[a]\nevent = 1\ntoken = 903\nset = 1\nrange = [0, 2]\n", "go with add only"},
        {"a bad word", "[a]\nevent = 1\ntoken = 903\nadd = 1\nrange = [0, 2]\nat_bounds = \"bounce\"\n",
         "expected \"clamp\" or \"wrap\""},
        {"an unknown key", "[a]\nevent = 1\ntoken = 903\nset = 1\nvalue = 2\n", "e.toml:5: a.value: unknown key"},
        {"not a table", "a = 1\n", "e.toml:1: a: expected a table"},
        {"a bad name", "[\"1a\"]\nevent = 1\n", "is not an event name"},
        {"not TOML", "[a\n", "e.toml:1: "},
        {"deep nesting", deep, "e.toml:4: nested deeper than 8 levels"},
    };
    // Every case must fail with an input error. ASSERT_FALSE stops at the first case that parses,
    // before error() is read.
    for (const Case& c : cases) {
        auto table = parse_events(c.text, "e.toml", names());
        ASSERT_FALSE(table) << c.what;
        EXPECT_NE(table.error().message.find(c.says), std::string::npos) << c.what << ": " << table.error().message;
        EXPECT_EQ(table.error().kind, ErrorKind::input) << c.what;
    }
    // A token given by name cannot be resolved against an empty TokenNames, so it fails even
    // though the rest of the section is valid.
    auto unnamed = parse_events("[a]\nevent = 1\ntoken = \"switch\"\nset = 1\n", "e.toml", TokenNames{});
    ASSERT_FALSE(unnamed);
    EXPECT_NE(unnamed.error().message.find("names need a tokens file"), std::string::npos) << unnamed.error().message;
    // When the file cannot be read, the message starts with the path itself.
    auto missing = load_events("/nonexistent/e.toml", TokenNames{});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("/nonexistent/e.toml: cannot read the events file"), std::string::npos)
        << missing.error().message;
}

// The shipped pair must read cleanly into exactly one action, which maps 0x11000 to token 901.
// events_file_beside gives two layers: the outer one says whether the lookup worked, the inner one
// whether an events.toml sits next to the .gau.
TEST(EventsFile, TheExampleGaugesFilesGoTogether) {
    auto tokens = TokenNames::load(kExample / "tokens.toml");
    ASSERT_TRUE(tokens) << tokens.error().message;
    auto table = load_events(kExample / "events.toml", *tokens);
    ASSERT_TRUE(table) << table.error().message;
    ASSERT_EQ(table->all().size(), 1u);
    EXPECT_EQ(table->all()[0].event, 0x11000u);
    EXPECT_EQ(table->all()[0].token, 901u);
    auto beside = events_file_beside(kExample / "ExampleControls.gau");
    ASSERT_TRUE(beside) << beside.error().message;
    ASSERT_TRUE(*beside);
    EXPECT_EQ((*beside)->filename(), "events.toml");
}

}  // namespace events_file_test
}  // namespace panelhost::panelfile
