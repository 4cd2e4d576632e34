// Bytes from names, options and files on the terminal, one table: control
// bytes, terminal escape sequences, invalid UTF-8 and invisible reordering
// marks fed through every verb's file names and options (and the files'
// own text) reach stdout and stderr escaped, the command line parser's own
// messages included; a failure stays one line even when what it quotes
// holds a line feed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_panelhost.h"
#include "text/terminal.h"
#include "text/untrusted.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

// Clear the screen, set the window title, ring, invalid UTF-8, a raw C1
// CSI, a right-to-left override, a line feed.
const std::string kEvil = "\x1b[2J\x1b]0;pwned\x07\xff\xfe\x9b\xe2\x80\xae\nX";
// The same as a file name on its own line of a panel file (no line feed).
const std::string kEvilName = "ev\x1b[31mil\xff\x07";

const fs::path kLamp = fs::path(DIST_DIR) / "QV_VornGenerWng.gau";

struct Files {
    fs::path dir;
    std::string at(const std::string& name) const { return (dir / name).string(); }
    std::string put(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return at(name);
    }
    std::string lamp(const std::string& name) const {
        fs::copy_file(kLamp, dir / name);
        return at(name);
    }
    // A panel file placing the lamp under an evil module name.
    std::string panel(const std::string& panel_name, const std::string& gauge = "QV_VornGenerWng") const {
        lamp(kEvilName + ".gau");
        return put(panel_name, "[Window00]\nsize_mm=200,200\ngauge00=" + kEvilName + "!" + gauge + ", 0, 0\n");
    }
};

struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Files&)> args;
    int exit_code;
    std::string err_says = {};   // a part of stderr, as escaped
    std::string out_says = {};   // a part of stdout, as escaped
};

using Args = std::vector<std::string>;

std::vector<Case> cases() {
    const std::string lamp = kLamp.string();
    const std::string escaped_name = "ev\\x1b[31mil\\xff\\x07";
    return {
        // ---- the command line parser's own messages
        {"unknown_verb", [](const Files&) { return Args{kEvil}; }, 2, "\\x1b[2J\\x1b]0;pwned\\x07"},
        {"unknown_verb_after_help", [](const Files&) { return Args{"help", kEvil}; }, 2, "\\xe2\\x80\\xae\\x0aX: unknown command"},
        {"unknown_first_option", [](const Files&) { return Args{"--" + kEvil}; }, 2, "\\x1b[2J"},
        {"unknown_option", [=](const Files&) { return Args{"run", lamp, "--" + kEvil}; }, 2, "\\x1b[2J"},
        {"set_value_with_an_escape_sequence", [=](const Files&) { return Args{"run", lamp, "--set", "752=\x1b[2J"}; },
         2, "bad value \"\\x1b[2J\""},
        {"set_with_invalid_utf8", [=](const Files&) { return Args{"run", lamp, "--set", "\xff\xfe=1"}; }, 2,
         "\\xff\\xfe"},
        {"cycles_with_a_line_feed", [=](const Files&) { return Args{"run", lamp, "--cycles", "1\n2"}; }, 2,
         "1\\x0a2"},
        {"cycles_with_a_carriage_return", [=](const Files&) { return Args{"run", lamp, "--cycles", "1\r2"}; }, 2,
         "1\\x0d2"},
        {"missing_library_folder", [=](const Files& f) { return Args{"run", lamp, "--library-dir", f.at(kEvil)}; },
         2, "\\x1b]0;pwned\\x07"},
        {"window_option", [=](const Files& f) { return Args{"panel", f.panel("p.cfg"), "--window", kEvil}; }, 2,
         "\\x1b[2J"},
        {"validate_format", [=](const Files&) { return Args{"validate", lamp, "--format", kEvil}; }, 2, "\\x1b[2J"},

        // ---- file names
        {"run_missing_module", [](const Files& f) { return Args{"run", f.at(kEvil + ".gau")}; }, 2,
         "\\xe2\\x80\\xae\\x0aX.gau: cannot read the module"},
        {"run_png_into_a_missing_folder",
         [=](const Files& f) { return Args{"run", lamp, "--png", f.at(kEvil + "/x.png")}; }, 2,
         "cannot write the PNG"},
        {"run_trace_into_a_missing_folder",
         [=](const Files& f) { return Args{"run", lamp, "--trace", f.at(kEvil + "/t.jsonl")}; }, 2,
         "cannot write the trace"},
        {"run_golden_missing", [=](const Files& f) { return Args{"run", lamp, "--expect", f.at(kEvil)}; }, 2,
         "no such golden"},
        {"inspect_module_with_an_evil_name", [](const Files& f) { return Args{"inspect", f.lamp(kEvilName + ".gau")}; },
         0, "", escaped_name},
        {"validate_module_with_an_evil_name",
         [](const Files& f) { return Args{"validate", f.lamp(kEvilName + ".gau"), "--level", "1"}; }, 0, "",
         escaped_name + ".gau at level 1"},
        {"validate_pattern", [=](const Files&) { return Args{"validate", lamp, "--only", kEvil}; }, 2,
         "matches no test"},
        {"sweep_token_name", [=](const Files&) { return Args{"sweep", lamp, "--token", kEvil, "--from", "0", "--to",
                                                             "1", "--png", "/dev/null"}; },
         2, "\\x1b[2J"},
        {"panel_gauge_lines_name_the_module_file", [](const Files& f) { return Args{"panel", f.panel("p.cfg")}; }, 0,
         "", "gauge00 " + escaped_name + ".gau!QV_VornGenerWng"},
        {"panel_gauge_the_module_lacks",
         [](const Files& f) { return Args{"panel", f.panel("p.cfg", "No\x1b[2JSuch")}; }, 2, "No\\x1b[2JSuch"},
        {"panel_file_missing", [](const Files& f) { return Args{"panel", f.at(kEvil + ".cfg")}; }, 2,
         "cannot read the panel file"},
        {"serve_names_the_panel_file",
         [](const Files& f) { return Args{"serve", f.panel(kEvilName + ".cfg"), "--port", "0"}; }, 0, "",
         "serving " + escaped_name + ".cfg at"},

        // ---- the files' own text
        {"sweep_labels_with_an_evil_unit",
         [=](const Files& f) {
             return Args{"sweep", lamp, "--tokens",
                         f.put("t.toml", "[gen]\ntoken = 566\nunit = \"\\u001b[31m\\u202e\\u0007V\"\n"), "--token",
                         "gen", "--from", "0", "--to", "1", "--steps", "2", "--png", "/dev/null"};
         },
         0, "", "gen = 1 \\x1b[31m\\xe2\\x80\\xae\\x07V"},
        {"tokens_file_that_does_not_parse",
         [=](const Files& f) { return Args{"run", lamp, "--tokens", f.put("t.toml", "\x1b[2J\xff = 1\n")}; }, 2,
         "t.toml:1:"},
        {"script_with_an_evil_line",
         [=](const Files& f) { return Args{"run", lamp, "--script", f.put("s.txt", "sned \x1b[2J\xff\n")}; }, 2,
         "s.txt"},
        {"panel_file_with_an_evil_key",
         [](const Files& f) {
             f.lamp("Lamp.gau");
             return Args{"panel", f.put("p.cfg", "[Window00]\nsize_mm=200,200\n\x1b[2J\xff=1\n"
                                                 "gauge00=Lamp!QV_VornGenerWng, 0, 0\n")};
         },
         0, "unknown key \\x1b[2J\\xff"},
    };
}

// Every line printable UTF-8 (escape() would leave it as it is).
void all_printable(const std::string& stream, const char* which) {
    std::istringstream lines(stream);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(panelhost::text::is_printable(line)) << which << " has a raw byte in: "
                                                        << panelhost::text::escape(line);
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Escaping : public testing::TestWithParam<Case> {};

TEST_P(Escaping, NothingRawReachesTheTerminal) {
    const Case& c = GetParam();
    Files files{scratch("escaping", c.name)};
    const Args args = c.args(files);
    const fs::path streams = scratch("escaping-streams", c.name);
    const Outcome r = run_panelhost(args, streams, Launch{.stop_when_out_has = "serving "});
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal;
    EXPECT_EQ(r.code, c.exit_code) << panelhost::text::escape(r.err);
    all_printable(r.out, "stdout");
    all_printable(r.err, "stderr");
    if (c.exit_code != 0) {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line:\n" << r.err;
    }
    EXPECT_NE(r.err.find(c.err_says), std::string::npos) << "stderr does not say " << c.err_says << ":\n" << r.err;
    EXPECT_NE(r.out.find(c.out_says), std::string::npos) << "stdout does not say " << c.out_says << ":\n" << r.out;
    fs::remove_all(files.dir);
    fs::remove_all(streams);
}

INSTANTIATE_TEST_SUITE_P(Cli, Escaping, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The terminal writer holds at most 64 KiB of a line: a longer line is
// written in pieces, and a piece never ends inside a UTF-8 sequence (which
// would come out escaped as if it were invalid).
TEST(TerminalWriter, LongLinesKeepTheirCharacters) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string line;
    while (line.size() < 200'000) line += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ";   // é € 😀
    const std::string evil = "\x1b[2J";
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    });
    {
        panelhost::text::TerminalBuffer terminal(ends[1], false);
        std::ostream out(&terminal);
        for (std::size_t at = 0; at < line.size(); at += 997) out << line.substr(at, 997);   // pieces that split characters
        out << evil << '\n' << std::flush;
        EXPECT_EQ(terminal.error(), 0);
    }
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got, line + "\\x1b[2J\n");
}

// Only a line feed ends a line: a carriage return, which would send the
// cursor back over the line a person reads, is escaped like any other
// control byte, alone or before a line feed, on stdout and stderr alike.
TEST(TerminalWriter, CarriageReturnIsNoLineEnd) {
    for (const bool line_buffered : {true, false}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        {
            panelhost::text::TerminalBuffer terminal(ends[1], line_buffered);
            std::ostream out(&terminal);
            out << "50%\rdone\n" << "windows line\r\n" << "\r" << std::flush;
            EXPECT_EQ(terminal.error(), 0);
        }
        close(ends[1]);
        std::string got;
        char buffer[256];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        close(ends[0]);
        EXPECT_EQ(got, "50%\\x0ddone\nwindows line\\x0d\n\\x0d") << (line_buffered ? "stderr" : "stdout");
    }
}

}  // namespace
