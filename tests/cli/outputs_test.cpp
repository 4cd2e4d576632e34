// What panelhost writes, one table: every output replaces its file whole or
// not at all (a full disk, a size limit, a folder that cannot be written, a
// disk that fails as the new bytes are flushed leave the old file as it
// was, and no temporary file behind); devices are
// written, never replaced; a symbolic link is replaced, not what it points
// to; no output lands on an input or on another output (refused before
// anything runs, naming both); and output lost on standard output fails
// the command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

// Exit statuses the cases expect: kUsage is the code every refused or unwritable output ends with.
// The diff case alone expects 1, since the frame's mismatch is reported as well.
constexpr int kOk = 0, kUsage = 2;
// Far below any PNG, trace or report the commands write.
constexpr long long kFullDisk = 2048;

// The lamp module from the build's output folder. Most cases pass this path directly; those that
// need the module inside their own folder copy it there with Files::module().
const fs::path kLamp = fs::path(DIST_DIR) / "QV_VornGenerWng.gau";
// What the lamp draws with every token at 0.
const fs::path kLampGolden = fs::path(SOURCE_DIR) / "tests" / "goldens" / "generator_lit.png";
// Seeded into a file before panelhost runs. Finding these exact bytes afterwards proves the file
// was neither truncated nor partly overwritten.
const std::string kOld = "the old file, which must survive";
// The module's path as a string, so it can go straight into an Args list.
const std::string lamp = kLamp.string();

// One case's scratch folder, with helpers that build the files the case's arguments name. Every
// helper returns the full path as a string, ready to be an argument.
struct Files {
    fs::path dir;

    // Only builds the path. It creates nothing, so it can also name outputs that must not exist
    // yet.
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // Writes in binary mode and truncates any earlier file of that name, so bytes such as kOld
    // land unchanged.
    std::string put(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return at(name);
    }
    // overwrite_existing lets a case copy over a file it made earlier, as
    // png_onto_the_panel_picture does after panel().
    std::string copy(const fs::path& from, const std::string& name) const {
        fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
        return at(name);
    }
    // The module is copied as Lamp.gau, and the panel file below refers to it by the name Lamp.
    // Cases that compare Lamp.gau with kLamp afterwards rely on this copy.
    std::string module() const { return copy(kLamp, "Lamp.gau"); }
    std::string golden() const { return copy(kLampGolden, "golden.png"); }
    // Copies the module first so that the gauge line's Lamp!QV_VornGenerWng can be resolved in the
    // same folder. It then returns the path of panel.cfg.
    std::string panel() const {
        module();
        return put("panel.cfg", "[Window00]\nsize_mm=200,200\ngauge00=Lamp!QV_VornGenerWng, 0, 0\n");
    }
    // Everything in the folder but the two files the child's streams go to.
    std::vector<std::string> entries() const {
        // The sort makes the result independent of directory order, so left_only can compare it
        // with a sorted list using ==.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n != "stdout" && n != "stderr") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// One row of the table. args prepares the folder and returns the command line. err_says lists
// substrings that stderr must contain. then checks the folder afterwards. launch sets how the
// child is started: a file-size limit, extra environment, or where stdout goes.
struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Files&)> args;
    int exit_code;
    std::vector<std::string> err_says;             // parts of stderr (a failure: its one line)
    std::function<void(const Files&)> then = {};   // what must hold of the files afterwards
    Launch launch = {};
};

using Args = std::vector<std::string>;

// Tests only the eight-byte PNG signature at the start of the file, not whether the whole image is
// valid.
bool is_png(const fs::path& p) { return slurp(p).starts_with("\x89PNG\r\n\x1a\n"); }

// panelhost on a disk where flushing a file fails (failing_sync.c); the
// sanitizers' runtime, when there is one, need not come first then.
Launch failing_sync() {
    // Any ASAN_OPTIONS the test itself runs with are kept. For example, "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0", and an unset or empty value gives just
    // "verify_asan_link_order=0". This is needed because the preloaded library comes before the
    // sanitizer runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {.environment = {std::string("LD_PRELOAD=") + FAILING_SYNC,
                            std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                "verify_asan_link_order=0"}};
}

// A terminal to write to: the far end of a pseudo-terminal the test holds
// open for the whole run.
const std::string& terminal() {
    // The static is initialised once, on first use, so every case that calls terminal() gets the
    // same device name.
    static const std::string name = [] {
        // The near end's descriptor is never closed, so the far end named by ptsname stays
        // openable until the test process ends.
        const int near = ::posix_openpt(O_RDWR | O_NOCTTY);
        // On any failure this returns the empty string. png_to_a_terminal_is_refused reports that
        // as "no pseudo-terminal" rather than passing a bad path.
        if (near < 0 || ::grantpt(near) != 0 || ::unlockpt(near) != 0) return std::string();
        // ptsname names the far (subordinate) end, the one panelhost opens as a terminal.
        return std::string(::ptsname(near));
    }();
    return name;
}

// Reads the file fresh after the run, so any in-place write, truncation or replacement shows up as
// a difference.
void kept(const Files& f, const std::string& name, const std::string& bytes) {
    EXPECT_EQ(slurp(f.dir / name), bytes) << name << " changed";
}
// Takes the list by value so it can sort it. Any extra entry, such as a leftover temporary file or
// an unexpected output, or any missing entry fails the check.
void left_only(const Files& f, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.entries(), names) << "a temporary file was left behind, or an output appeared";
}

// Built as a function and passed to ValuesIn once. Each lambda runs only when its test starts,
// against that test's own folder.
std::vector<Case> cases() {
    return {
        // ---- a file is replaced whole, never written in place
        {"png_replaces_the_file_not_its_bytes",
         [](const Files& f) {
             f.put("frame.png", kOld);
             // A second name for the same file. If panelhost wrote into frame.png in place,
             // other-name would show the new bytes as well. Replacing the name leaves other-name
             // with kOld.
             fs::create_hard_link(f.dir / "frame.png", f.dir / "other-name");
             return Args{"run", f.module(), "--png", f.at("frame.png")};
         },
         kOk, {},
         [](const Files& f) {
             EXPECT_TRUE(is_png(f.dir / "frame.png"));
             kept(f, "other-name", kOld);   // a second name of the old file still has the old bytes
             left_only(f, {"Lamp.gau", "frame.png", "other-name"});
         }},
        {"replaced_file_keeps_its_permissions",
         [](const Files& f) {
             f.put("frame.png", kOld);
             // An unusual mode (owner read-write plus group read) that a freshly created file
             // would not get by default. Finding it again after the run shows the mode was carried
             // over to the replacement.
             fs::permissions(f.dir / "frame.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             return Args{"run", f.module(), "--png", f.at("frame.png")};
         },
         kOk, {},
         [](const Files& f) {
             EXPECT_TRUE(is_png(f.dir / "frame.png"));
             EXPECT_EQ(fs::status(f.dir / "frame.png").permissions(),
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         }},
        {"update_through_a_symbolic_link_replaces_the_link",
         [](const Files& f) {
             fs::create_directories(f.dir / "outside");
             f.put("outside/real.png", kOld);
             // golden.png is a link into outside/. After the run the link itself must be a regular
             // PNG, and its target must still hold kOld.
             fs::create_symlink(f.dir / "outside" / "real.png", f.dir / "golden.png");
             return Args{"run", lamp, "--expect", f.at("golden.png"), "--update"};
         },
         kOk, {"golden.png: golden written"},
         [](const Files& f) {
             // A symbolic link's status is checked without following it, so this fails if the link
             // was kept and its target was written.
             EXPECT_FALSE(fs::is_symlink(f.dir / "golden.png"));
             EXPECT_TRUE(is_png(f.dir / "golden.png"));
             kept(f, "outside/real.png", kOld);
         }},

        // ---- a full disk (a file-size limit): the old file stays, no temporary file
        {"full_disk_during_update_keeps_the_golden",
         [](const Files& f) {
             // Each full-disk case seeds kOld, runs with a file-size limit of kFullDisk bytes, and
             // expects the "(File too large)" error. The old file must stay and no temporary file
             // may remain beside it.
             f.put("golden.png", kOld);
             return Args{"run", lamp, "--expect", f.at("golden.png"), "--update"};
         },
         kUsage, {"golden.png: cannot write the golden (File too large)"},
         [](const Files& f) {
             kept(f, "golden.png", kOld);
             left_only(f, {"golden.png"});
         },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_png",
         [](const Files& f) {
             f.put("frame.png", kOld);
             return Args{"run", lamp, "--png", f.at("frame.png")};
         },
         kUsage, {"frame.png: cannot write the PNG (File too large)"},
         [](const Files& f) {
             kept(f, "frame.png", kOld);
             left_only(f, {"frame.png"});
         },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_the_trace",
         [](const Files& f) {
             f.put("trace.jsonl", kOld);
             return Args{"run", lamp, "--trace", f.at("trace.jsonl")};
         },
         kUsage, {"trace.jsonl: cannot write the trace (File too large)"},
         [](const Files& f) {
             kept(f, "trace.jsonl", kOld);
             left_only(f, {"trace.jsonl"});
         },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_the_diff",
         [](const Files& f) {
             f.put("diff.png", kOld);
             // Setting token 566 to 1 makes the frame differ from the golden drawn with every
             // token at 0. That mismatch forces a diff to be written, which then hits the size
             // limit.
             return Args{"run", lamp, "--set", "566=1", "--expect", f.golden(), "--diff", f.at("diff.png")};
         },
         1, {"does not match the golden", "cannot write the diff (File too large)"},
         [](const Files& f) { kept(f, "diff.png", kOld); },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_a_sweep_sheet",
         [](const Files& f) {
             f.put("sheet.png", kOld);
             // A two-step sweep of token 566 from 0 to 1 produces a contact sheet larger than the
             // limit.
             return Args{"sweep", lamp, "--token", "566", "--from", "0", "--to", "1", "--steps", "2", "--png",
                         f.at("sheet.png")};
         },
         kUsage, {"sheet.png: cannot write the contact sheet (File too large)"},
         [](const Files& f) {
             kept(f, "sheet.png", kOld);
             left_only(f, {"sheet.png"});
         },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_a_panel_picture",
         [](const Files& f) {
             f.put("window.png", kOld);
             // The panel case's folder also holds Lamp.gau and panel.cfg, so it checks only that
             // window.png kept kOld.
             return Args{"panel", f.panel(), "--png", f.at("window.png")};
         },
         kUsage, {"window.png: cannot write the PNG (File too large)"},
         [](const Files& f) { kept(f, "window.png", kOld); },
         {.file_size_limit = kFullDisk}},
        {"full_disk_during_a_validation_report",
         [](const Files& f) {
             f.put("report.json", kOld);
             // Level 1, JSON format, to a named output file. The report must exceed kFullDisk for
             // the limit to be hit.
             return Args{"validate", lamp, "--level", "1", "--format", "json", "--output", f.at("report.json")};
         },
         kUsage, {"report.json: cannot write the report (File too large)"},
         [](const Files& f) {
             kept(f, "report.json", kOld);
             left_only(f, {"report.json"});
         },
         {.file_size_limit = kFullDisk}},

        {"full_disk_during_an_animation",   // written as the flight goes, replaced only at its end
         [](const Files& f) {
             f.put("a.webp", kOld);
             // A three-row timeline: token 566 goes 0, 1, 0 at times 0, 1 and 2. The animation is
             // written while the replay runs, and only the finished file replaces a.webp.
             return Args{"replay", f.module(), "--timeline", f.put("f.csv", "time,566\n0,0\n1,1\n2,0\n"),
                         "--animation", f.at("a.webp")};
         },
         kUsage, {"a.webp: cannot write the animation (File too large)"},
         [](const Files& f) {
             kept(f, "a.webp", kOld);
             // The module and the timeline are the case's own inputs. Anything else in the folder
             // would be a leftover from the failed animation.
             left_only(f, {"Lamp.gau", "a.webp", "f.csv"});
         },
         {.file_size_limit = kFullDisk}},

        // ---- the new bytes reach the disk before the name moves to them:
        // when flushing fails, the old file stays
        {"flush_fails_during_update_keeps_the_golden",
         [](const Files& f) {
             f.put("golden.png", kOld);
             return Args{"run", lamp, "--expect", f.at("golden.png"), "--update"};
         },
         kUsage, {"golden.png: cannot write the golden (Input/output error)"},
         [](const Files& f) {
             kept(f, "golden.png", kOld);
             left_only(f, {"golden.png"});
         },
         failing_sync()},
        {"flush_fails_during_the_trace",
         [](const Files& f) {
             f.put("trace.jsonl", kOld);
             return Args{"run", lamp, "--trace", f.at("trace.jsonl")};
         },
         kUsage, {"trace.jsonl: cannot write the trace (Input/output error)"},
         [](const Files& f) {
             kept(f, "trace.jsonl", kOld);
             left_only(f, {"trace.jsonl"});
         },
         failing_sync()},

        // ---- devices are written directly, never replaced; a folder is refused
        {"png_to_dev_full", [](const Files&) { return Args{"run", lamp, "--png", "/dev/full"}; }, kUsage,
         {"/dev/full: cannot write the PNG (No space left on device)"},
         [](const Files&) {
             // The check is that /dev/full is still a character device, meaning panelhost wrote to
             // it rather than renaming a new file over it.
             struct stat st {};
             ASSERT_EQ(stat("/dev/full", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        {"png_to_a_terminal_is_refused",   // its bytes would be the terminal's control sequences
         [](const Files&) {
             // An empty name only marks the case as failed here. The run still goes ahead with an
             // empty --png path.
             EXPECT_FALSE(terminal().empty()) << "no pseudo-terminal";
             return Args{"run", lamp, "--png", terminal()};
         },
         kUsage, {"cannot write the PNG (it is a terminal; give a file, or a pipe"}},
        {"png_and_trace_to_dev_null",
         [](const Files&) { return Args{"run", lamp, "--png", "/dev/null", "--trace", "/dev/null"}; }, kOk, {}},
        {"animation_through_a_redirected_stdout",   // its head is rewritten at the end: spooled, then copied out
         [](const Files& f) {
             return Args{"replay", f.module(), "--timeline", f.put("f.csv", "time,566\n0,0\n1,1\n2,0\n"),
                         "--animation", "/dev/stdout"};
         },
         kOk, {},
         [](const Files& f) {
             // The whole animation, then the summary after it.
             const std::string out = slurp(f.dir / "stdout");
             // On failure, the first 16 bytes are printed to show what came out instead.
             ASSERT_TRUE(out.starts_with("RIFF")) << out.substr(0, 16);
             std::uint32_t riff = 0;
             // Reads the RIFF size stored little-endian at bytes 4 to 7. For example, bytes 10 00
             // 00 00 give riff = 16, so the whole RIFF file takes 16 + 8 = 24 bytes, and the
             // summary must start at byte 24.
             for (int i = 3; i >= 0; --i) riff = riff << 8 | static_cast<unsigned char>(out[4 + i]);
             // The summary must follow the animation, so the output has to be longer than the RIFF
             // file itself.
             ASSERT_LT(riff + 8u, out.size());
             EXPECT_EQ(out.substr(8, 4), "WEBP");
             // Whatever comes right after the RIFF file is the replay's summary line. Seeing it
             // there proves the spooled animation was copied out whole before the summary was
             // printed.
             EXPECT_TRUE(out.substr(riff + 8).starts_with("replay: 37 cycles")) << out.substr(riff + 8);
             left_only(f, {"Lamp.gau", "f.csv"});
         },
         {.stdout_to = (fs::temp_directory_path() / ("outputs-" + std::to_string(::getpid())) /
                        "animation_through_a_redirected_stdout" / "stdout")
                           .string()}},
        {"png_onto_a_folder",
         [](const Files& f) {
             // frame.png is created as a directory, so the output's name is taken by a folder.
             fs::create_directories(f.dir / "frame.png");
             return Args{"run", lamp, "--png", f.at("frame.png")};
         },
         kUsage, {"frame.png: cannot write the PNG (it is a folder)"}},
        {"png_into_a_missing_folder_names_it_once",
         [](const Files& f) { return Args{"run", lamp, "--png", f.at("none/frame.png")}; }, kUsage,
         {"none/frame.png: cannot write the PNG (No such file or directory)"}},
        {"png_to_a_fifo_nothing_reads",   // must not wait for a reader
         [](const Files& f) {
             // A FIFO with no reader. An ordinary open for writing would block, so the expected
             // error means panelhost detected the missing reader and stopped instead of waiting.
             EXPECT_EQ(mkfifo((f.dir / "pipe").c_str(), 0600), 0);
             return Args{"run", lamp, "--png", f.at("pipe")};
         },
         kUsage, {"pipe: cannot write the PNG (nothing reads from it)"}},

        // ---- no output onto an input or another output: refused before anything runs
        {"trace_onto_the_module",
         [](const Files& f) { return Args{"run", f.module(), "--trace", f.at("Lamp.gau")}; }, kUsage,
         {"--trace", "the same file as the module", "an output never replaces an input"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau"), slurp(kLamp)); }},
        {"coverage_onto_the_module_s_debug_copy",
         [](const Files& f) {
             // Also copies the module's debug file next to it under the matching name, so
             // panelhost links Lamp.gau.debug to the module being run.
             const std::string module = f.module();
             f.copy(fs::path(kLamp.string() + ".debug"), "Lamp.gau.debug");
             return Args{"run", module, "--coverage", f.at("Lamp.gau.debug")};
         },
         kUsage, {"--coverage", "the same file as the module's debug copy"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau.debug"), slurp(fs::path(kLamp.string() + ".debug"))); }},
        {"validate_coverage_onto_the_module",
         [](const Files& f) { return Args{"validate", "--level", "1", f.module(), "--coverage", f.at("Lamp.gau")}; },
         kUsage, {"--coverage", "the same file as the module"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau"), slurp(kLamp)); }},
        {"png_onto_a_hard_link_of_the_module",
         [](const Files& f) {
             const std::string module = f.module();
             // The hard link gives frame.png the module's inode. The refusal shows outputs are
             // matched to inputs by file identity, not only by path.
             fs::create_hard_link(module, f.dir / "frame.png");
             return Args{"run", module, "--png", f.at("frame.png")};
         },
         kUsage, {"--png", "the same file as the module"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau"), slurp(kLamp)); }},
        {"diff_onto_the_golden",
         [](const Files& f) {
             // --diff names the same path as --expect, so the diff would overwrite the golden it
             // is compared with.
             return Args{"run", lamp, "--set", "566=1", "--expect", f.golden(), "--diff", f.at("golden.png")};
         },
         kUsage, {"--diff", "the same file as the golden (--expect)"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "golden.png"), slurp(kLampGolden)); }},
        {"png_onto_the_golden",   // the frame would be compared with itself
         [](const Files& f) { return Args{"run", lamp, "--set", "566=1", "--png", f.golden(), "--expect", f.at("golden.png")}; },
         kUsage, {"--png", "the same file as the golden (--expect)"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "golden.png"), slurp(kLampGolden)); }},
        {"png_onto_the_golden_being_updated",
         [](const Files& f) { return Args{"run", lamp, "--png", f.at("g.png"), "--expect", f.at("g.png"), "--update"}; },
         kUsage, {"the same file as --png", "two outputs cannot share a file"},
         [](const Files& f) { left_only(f, {}); }},
        {"png_onto_the_script",
         [](const Files& f) {
             f.put("steps.txt", "imports\n");
             return Args{"run", lamp, "--script", f.at("steps.txt"), "--trace", f.at("steps.txt")};
         },
         kUsage, {"--trace", "the same file as the script"},
         [](const Files& f) { kept(f, "steps.txt", "imports\n"); }},
        {"png_onto_the_tokens_file",
         [](const Files& f) {
             f.put("tokens.toml", "[gen]\ntoken = 566\n");
             return Args{"run", lamp, "--tokens", f.at("tokens.toml"), "--png", f.at("tokens.toml")};
         },
         kUsage, {"--png", "the same file as the tokens file"},
         [](const Files& f) { kept(f, "tokens.toml", "[gen]\ntoken = 566\n"); }},
        {"png_onto_the_panel_file",
         [](const Files& f) { return Args{"panel", f.panel(), "--png", f.at("panel.cfg")}; }, kUsage,
         {"--png", "the same file as the panel file"}},
        {"png_onto_a_module_the_panel_file_names",
         [](const Files& f) { return Args{"panel", f.panel(), "--png", f.at("Lamp.gau")}; }, kUsage,
         {"--png", "the same file as module Lamp of the panel file"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau"), slurp(kLamp)); }},
        {"png_onto_the_panel_picture",
         [](const Files& f) {
             // panel() writes panel.cfg and copies the module. The put below then rewrites that
             // same panel.cfg with a file= line, so the path held in panel names the rewritten
             // file.
             const std::string panel = f.panel();
             f.copy(kLampGolden, "back.png");
             // The same window, with the picture back.png added, so the panel file now has a
             // picture input that --png could land on.
             f.put("panel.cfg", "[Window00]\nsize_mm=200,200\nfile=back.png\ngauge00=Lamp!QV_VornGenerWng, 0, 0\n");
             return Args{"panel", panel, "--png", f.at("back.png")};
         },
         kUsage, {"--png", "the same file as the panel file's picture"}},
        {"sweep_sheet_onto_the_module",
         [](const Files& f) {
             // The sweep has no --steps; the refusal is expected before the sweep's other
             // arguments matter.
             return Args{"sweep", f.module(), "--token", "566", "--from", "0", "--to", "1", "--png", f.at("Lamp.gau")};
         },
         kUsage, {"--png", "the same file as the module"}},
        {"validation_report_onto_the_module",
         [](const Files& f) { return Args{"validate", f.module(), "--output", f.at("Lamp.gau")}; }, kUsage,
         {"--output", "the same file as the module"},
         [](const Files& f) { EXPECT_EQ(slurp(f.dir / "Lamp.gau"), slurp(kLamp)); }},

        // ---- output lost on standard output fails the command
        {"trace_on_stdout_to_a_full_disk", [](const Files&) { return Args{"run", lamp, "--trace", "-"}; }, kUsage,
         {"cannot write to standard output (No space left on device)"}, {}, {.stdout_to = "/dev/full"}},
        {"inspect_json_to_a_full_disk", [](const Files&) { return Args{"inspect", lamp, "--format", "json"}; }, kUsage,
         {"cannot write to standard output (No space left on device)"}, {}, {.stdout_to = "/dev/full"}},
        {"validate_json_to_a_full_disk",
         [](const Files&) { return Args{"validate", lamp, "--level", "1", "--format", "json"}; }, kUsage,
         {"cannot write to standard output (No space left on device)"}, {}, {.stdout_to = "/dev/full"}},
    };
}

// gtest prints a failing parameter through this function. Without it, gtest would print the Case's
// raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each row of cases() becomes one instance of the single test below.
class Outputs : public testing::TestWithParam<Case> {};

TEST_P(Outputs, EndAsTheTableSays) {
    const Case& c = GetParam();
    // scratch is called with the case name, which gives each case its own folder.
    Files files{scratch("outputs", c.name)};
    const Args args = c.args(files);
    // The child's streams go beside the folder under test, not into it.
    const fs::path streams = scratch("outputs-streams", c.name);
    // Arguments are built first, because args writes the input files before the child starts.
    const Outcome r = run_panelhost(args, streams, c.launch);
    // Stops the test if expect_ending failed fatally, so then() never inspects files from an
    // unexpected ending.
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.exit_code, c.err_says));
    // A failure is one line, the last (`run --trace -` reports on stderr).
    if (c.exit_code == kUsage) {
        // ends_with is checked first so that size() - 2 below applies to text ending in a newline.
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        // The first "panelhost: " must start the last line. rfind from size - 2 skips the final
        // newline and finds the one before the last line. If there is none, npos + 1 wraps to 0.
        // For example, "x\npanelhost: y\n" gives find = 2 and rfind = 1, so 1 + 1 = 2 and the
        // check passes. Any earlier line containing "panelhost: " fails it.
        EXPECT_EQ(r.err.find("panelhost: "), r.err.rfind('\n', r.err.size() - 2) + 1) << "not one line:\n" << r.err;
    }
    // then is optional; a case without checks leaves it empty, and this line skips it.
    if (c.then) c.then(files);
    // Folders are removed only when the test gets this far. A fatal assertion above returns early
    // and leaves them in place.
    fs::remove_all(files.dir);
    fs::remove_all(streams);
}

// The case names become the test names, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, Outputs, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
