// Bad input to `panelhost run`, as a user can hit it: files that are
// missing, not modules, or damaged at one field; bad options and options
// that do not go together; gauges whose callbacks fault. Each must end with
// exactly one line on stderr that names the file or argument and the cause,
// the exit code for its kind (1 the module failed, 2 the command could not
// run: usage, or an input it cannot read, or an output it cannot write), and
// no crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_file.h"
#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

// The smallest shipped module: the files below are copies of it with one
// field damaged.
fs::path shipped_module() { return fs::path(DIST_DIR) / "QV_VornGenerWng.gau"; }
// Prebuilt modules whose callbacks fault, read from FIXTURE_DIR rather than copied into the case
// folder.
fs::path fixture(const char* name) { return fs::path(FIXTURE_DIR) / name; }

// What one case runs: panelhost's arguments and the text its single stderr line must contain.
struct Command {
    std::vector<std::string> args;
    std::string names;   // the file or argument the line must name
};

// A scratch folder per case, and the pristine module bytes.
struct CaseFiles {
    // Set by the test before the case's command is built; damaged() and the script cases write
    // into it.
    fs::path dir;
    // Members are initialised in declaration order, so `module` must stay declared before `at`,
    // which is built from it.
    Bytes module = read_file(shipped_module());
    Layout at{module};

    // `run` of a copy of the module with `damage` done to it.
    Command damaged(const std::function<void(Bytes&, const Layout&)>& damage,
                    std::vector<std::string> extra = {}) {
        // Each case damages a fresh copy, so the pristine bytes stay intact for every later use.
        Bytes bytes = module;
        damage(bytes, at);
        // The damaged copy always goes by one name, in the case's own folder.
        const fs::path file = dir / "Damaged.gau";
        write_file(file, bytes);
        std::vector<std::string> args = {"run", file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // For a damaged copy, the line must name the copy's path.
        return {args, file.string()};
    }
    // `run` of the intact module with these options; the line names `names`.
    Command options(std::vector<std::string> extra, std::string names) {
        // Runs the shipped module itself; the caller picks what the line must name, usually the
        // option, e.g. "--set".
        std::vector<std::string> args = {"run", shipped_module().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return {args, std::move(names)};
    }
    // Runs a path as given, with no copy; the path may not exist or may be a folder, and the line
    // must name it.
    Command file(const fs::path& path) { return {{"run", path.string()}, path.string()}; }
};

// Parts of the line that say the cause: one, or several.
struct Says {
    std::vector<std::string> parts;
    // Both constructors are implicit, so a case writes either one literal or a braced list whose
    // parts must all appear.
    Says(const char* one) : parts{one} {}
    Says(std::initializer_list<const char*> many) : parts(many.begin(), many.end()) {}
};

// One row of the table: the gtest parameter name, how to build the command, the expected exit code
// and what the line must say.
struct BadInput {
    const char* name;
    std::function<Command(CaseFiles&)> command;
    int exit_code;
    Says says;
};

// 1: the module failed (load or fault). 2: the command could not run (usage, unreadable input,
// unwritable output).
constexpr int kFailure = 1, kUsage = 2;

// Truncates the file at `offset`.
std::function<Command(CaseFiles&)> truncated(std::function<std::size_t(const Layout&)> offset) {
    // The offset comes from the layout, e.g. at.pe + 2 cuts the file two bytes into the PE
    // signature. `offset` is captured by value because the returned function outlives this call.
    return [offset](CaseFiles& s) { return s.damaged([&](Bytes& b, const Layout& at) { b.resize(offset(at)); }); };
}

// Each name becomes a gtest test name, so names must be unique and use only letters, digits and
// underscores.
std::vector<BadInput> cases() {
    return {
        // ---- files that are not there or not modules
        {"missing_file", [](CaseFiles& s) { return s.file(s.dir / "Nothing.gau"); }, kUsage,
         "cannot read the module (No such file or directory)"},
        {"directory", [](CaseFiles& s) { return s.file(s.dir); }, kUsage, "cannot read the module (it is a folder)"},
        {"empty_file",
         [](CaseFiles& s) { return s.damaged([](Bytes& b, const Layout&) { b.clear(); }); }, kFailure,
         "truncated: DOS header needs 64 bytes at offset 0x0, file has 0"},
        {"not_pe",
         [](CaseFiles& s) { return s.damaged([](Bytes& b, const Layout&) { std::ranges::fill(b, 'x'); }); },
         kFailure, "not a PE file (no MZ signature)"},
        {"mz_without_pe_signature",
         [](CaseFiles& s) { return s.damaged([](Bytes& b, const Layout& at) { b.at(at.pe) = 'X'; }); },
         kFailure, "no PE signature"},

        // ---- truncated inside each header, and inside section data
        {"truncated_dos_header", truncated([](const Layout&) { return 40; }), kFailure,
         "truncated: DOS header"},
        {"truncated_pe_signature", truncated([](const Layout& at) { return at.pe + 2; }), kFailure,
         "truncated: PE signature"},
        {"truncated_coff_header", truncated([](const Layout& at) { return at.coff + 10; }), kFailure,
         "truncated: COFF header"},
        {"truncated_optional_header", truncated([](const Layout& at) { return at.opt + 100; }), kFailure,
         "truncated: optional header"},
        {"truncated_section_table", truncated([](const Layout& at) { return at.section_table + 50; }),
         kFailure, "truncated: section table"},
        {"truncated_section_data",
         truncated([](const Layout& at) { return at.section_end(at.section_count - 1) - 16; }), kFailure,
         "lies outside the file"},

        // ---- images this host does not run
        {"pe32_plus",
         [](CaseFiles& s) { return s.damaged([](Bytes& b, const Layout& at) { put_u16(b, at.opt, 0x20b); }); },
         kFailure, "PE32+ (64-bit) images are not supported"},
        {"wrong_machine",
         [](CaseFiles& s) { return s.damaged([](Bytes& b, const Layout& at) { put_u16(b, at.coff, 0x8664); }); },
         kFailure, "machine 0x8664 is not i386"},

        // ---- tables that point where they must not
        {"section_outside_the_file",
         [](CaseFiles& s) {
             // Byte 20 of a PE section header is PointerToRawData. Pushing it to 0x7fffff00 puts
             // the first section's data far past the file's end.
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.section_header(0) + 20, 0x7fffff00); });
         },
         kFailure, "section .text lies outside the file"},
        {"directory_outside_the_image",
         [](CaseFiles& s) {
             // Gives the import data directory an RVA far beyond the image's size.
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.directory(Layout::kImport), 0x7fff0000); });
         },
         kFailure, "import directory lies outside the image"},
        {"relocation_outside_the_image",
         [](CaseFiles& s) {
             // Puts a relocation block's page RVA at 0x7fff0000, so the message begins "relocation
             // at RVA 0x7fff".
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.table(Layout::kRelocation), 0x7fff0000); });
         },
         kFailure, "relocation at RVA 0x7fff"},
        {"import_from_an_unknown_dll",
         [](CaseFiles& s) {
             // Character +5 of "KERNEL32.dll" is the second 'L'; replacing it gives
             // "KERNEX32.dll", a DLL that is not known.
             return s.damaged([](Bytes& b, const Layout& at) { b.at(at.find_text("KERNEL32.dll") + 5) = 'X'; });
         },
         kFailure, "imports KERNEX32.dll!"},
        {"import_of_an_unknown_function",
         [](CaseFiles& s) {
             // Character +10 of "FreeLibrary" is the final 'y'; replacing it gives "FreeLibrarZ",
             // a known DLL but a function it lacks.
             return s.damaged([](Bytes& b, const Layout& at) { b.at(at.find_text("FreeLibrary") + 10) = 'Z'; });
         },
         kFailure, "imports KERNEL32.dll!FreeLibrarZ, which panelhost does not provide"},
        {"export_table_count",
         [](CaseFiles& s) {
             // Byte 20 of the PE export directory is NumberOfFunctions; 0x7fffffff is the
             // 2147483647 the message must give.
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.table(Layout::kExport) + 20, 0x7fffffff); });
         },
         kFailure, "export table lists 2147483647 functions"},
        {"export_name_past_the_addresses",
         [](CaseFiles& s) {
             return s.damaged([](Bytes& b, const Layout& at) {
                 // Byte 36 of the export directory is AddressOfNameOrdinals. Its first entry is
                 // set to 80, an index past the export address table.
                 const std::uint32_t ordinals = get_u32(b, at.table(Layout::kExport) + 36);
                 put_u16(b, at.offset_of(ordinals), 80);
             });
         },
         kFailure, "has ordinal index 80"},
        {"resource_cycle",
         [](CaseFiles& s) {
             // A resource entry's second word with the high bit set names a subdirectory; offset 0
             // points it back at the root, a loop at 0x0.
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.resource_entry(0, 0) + 4, 0x80000000); });
         },
         kFailure, "resource directory loop at offset 0x0"},
        // A bitmap is decoded when the picture is drawn.
        {"bitmap_with_an_impossible_size",
         [](CaseFiles& s) {
             // Type 2 is RT_BITMAP. Byte 4 of its BITMAPINFOHEADER is the width, set to 100000.
             // --png makes the run draw, which decodes the bitmap.
             return s.damaged([](Bytes& b, const Layout& at) { put_u32(b, at.resource_data(2, 0x100) + 4, 100000); },
                              {"--png", (s.dir / "frame.png").string()});
         },
         kFailure, "bitmap 0x100: impossible dimensions 100000 x"},

        // ---- guest code that faults: contained, named by callback and address
        {"callback_loops_forever", [](CaseFiles& s) { return s.file(fixture("faulty_loop.gau")); }, kFailure,
         {"update callback of element 1", "instruction budget exceeded"}},
        {"callback_writes_to_unmapped_memory",
         [](CaseFiles& s) { return s.file(fixture("faulty_wild_write.gau")); }, kFailure,
         {"update callback of element 1", "write to unmapped memory 0x00001234"}},
        {"callback_leaves_the_stack_unbalanced",
         [](CaseFiles& s) { return s.file(fixture("faulty_stack.gau")); }, kFailure,
         {"update callback of element 1", "stack left unbalanced"}},

        // ---- options
        {"set_without_value", [](CaseFiles& s) { return s.options({"--set", "566"}, "--set"); }, kUsage,
         "expected TOKEN=VALUE"},
        {"set_value_not_a_number", [](CaseFiles& s) { return s.options({"--set", "566=one"}, "--set"); }, kUsage,
         "expected TOKEN=VALUE"},
        {"set_token_not_a_number", [](CaseFiles& s) { return s.options({"--set", "x=1"}, "--set"); }, kUsage,
         "bad token \"x\""},
        {"cycles_negative", [](CaseFiles& s) { return s.options({"--cycles", "-1"}, "--cycles"); }, kUsage,
         "-1"},
        {"cycles_not_a_number", [](CaseFiles& s) { return s.options({"--cycles", "many"}, "--cycles"); }, kUsage,
         "many"},
        {"missing_library_directory",
         [](CaseFiles& s) { return s.options({"--library-dir", (s.dir / "no-such-dir").string()}, "--library-dir"); },
         kUsage, "no-such-dir"},
        {"missing_file_argument", [](CaseFiles&) { return Command{{"run"}, "FILE"}; }, kUsage, "no FILE given"},
        {"script_with_an_unknown_step",
         [](CaseFiles& s) {
             const fs::path script = s.dir / "steps.txt";
             std::ofstream(script) << "imports\nsned 4\n";
             return s.options({"--script", script.string()}, script.string());
         },
         kUsage, "line 2: unknown step"},
        {"script_naming_a_token_without_a_tokens_file",
         [](CaseFiles& s) {
             // A token given by name, not number, which only a tokens file could resolve.
             const fs::path script = s.dir / "steps.txt";
             std::ofstream(script) << "set volts=12\n";
             // A copy of the module with no tokens file beside it.
             const fs::path lone = s.dir / "Lone.gau";
             // overwrite_existing lets the copy succeed even if a Lone.gau is already in the case
             // folder.
             fs::copy_file(shipped_module(), lone, fs::copy_options::overwrite_existing);
             // The line must name the script, not the module.
             return Command{{"run", lone.string(), "--script", script.string()}, script.string()};
         },
         kUsage, "line 1: bad token \"volts\": not a number, and names need a tokens file (--tokens FILE)"},
        {"missing_script",
         [](CaseFiles& s) { return s.options({"--script", (s.dir / "none.txt").string()}, (s.dir / "none.txt").string()); },
         kUsage, "cannot read the script (No such file or directory)"},

        // ---- numbers out of range or in another form than they seem
        {"budget_negative", [](CaseFiles& s) { return s.options({"--budget", "-1"}, "--budget"); }, kUsage,
         "\"-1\" is not a whole number from 1 to"},
        {"budget_zero", [](CaseFiles& s) { return s.options({"--budget", "0"}, "--budget"); }, kUsage,
         "0 is out of range"},
        {"cycles_in_hexadecimal", [](CaseFiles& s) { return s.options({"--cycles", "0x10"}, "--cycles"); }, kUsage,
         "\"0x10\" is not a whole number from 0 to 1000000"},
        {"cycles_beyond_the_limit", [](CaseFiles& s) { return s.options({"--cycles", "1000001"}, "--cycles"); },
         kUsage, "1000001 is out of range"},
        {"timeout_nan", [](CaseFiles& s) { return s.options({"--timeout", "nan"}, "--timeout"); }, kUsage,
         "\"nan\" is not a finite number"},
        {"timeout_infinite", [](CaseFiles& s) { return s.options({"--timeout", "inf"}, "--timeout"); }, kUsage,
         "\"inf\" is not a finite number"},

        // ---- options that cannot work together, or want what is not there
        {"png_with_a_script",
         [](CaseFiles& s) { return s.options({"--script", "s.txt", "--png", "x.png"}, "--png"); }, kUsage,
         "--script and --png do not go together"},
        {"cycles_with_a_script",
         [](CaseFiles& s) { return s.options({"--script", "s.txt", "--cycles", "2"}, "--cycles"); }, kUsage,
         "do not go together"},
        {"golden_with_a_script",
         [](CaseFiles& s) { return s.options({"--script", "s.txt", "--expect", "g.png"}, "--expect"); }, kUsage,
         "do not go together"},
        {"trace_without_a_file", [](CaseFiles& s) { return s.options({"--trace"}, "--trace"); }, kUsage,
         "no value given; it takes FILE|-"},
        {"trace_into_a_missing_folder",
         [](CaseFiles& s) {
             // The folder "no" is never made, so the trace file cannot be opened; the line must
             // name its full path.
             return s.options({"--trace", (s.dir / "no" / "t.jsonl").string()}, (s.dir / "no" / "t.jsonl").string());
         },
         kUsage, "cannot write the trace (No such file or directory)"},
        {"png_into_a_missing_folder",
         [](CaseFiles& s) {
             // Only "cannot" is required of the cause here; the path must still be named.
             return s.options({"--png", (s.dir / "no" / "f.png").string()}, (s.dir / "no" / "f.png").string());
         },
         kUsage, "cannot"},
    };
}

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const BadInput& c, std::ostream* out) { *out << c.name; }

// Value-parameterised fixture: each BadInput row runs as its own test.
class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, OneLineNamingTheInputAndCauseWithItsExitCode) {
    const BadInput& c = GetParam();
    CaseFiles setup;
    // A folder per process and per case, so cases and concurrent runs do not share files.
    setup.dir = fs::temp_directory_path() / ("panelhost-bad-input-" + std::to_string(getpid())) / c.name;
    // Clears anything left by an earlier run under the same process id before the case writes.
    fs::remove_all(setup.dir);
    fs::create_directories(setup.dir);
    // Built only now, because damaged() and the script cases write into the folder just made.
    const Command command = c.command(setup);

    const Outcome r = run_panelhost(command.args, setup.dir);
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.exit_code, c.says.parts));
    ASSERT_FALSE(r.err.empty());
    // Exactly one line: the first newline is the last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    // rfind with position 0 is a starts-with test: the line must begin "panelhost: ".
    EXPECT_EQ(r.err.rfind("panelhost: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(command.names), std::string::npos) << "does not name " << command.names << ": " << r.err;
    // Reached only when no ASSERT above failed; a failing case leaves its folder for inspection.
    fs::remove_all(setup.dir);
}

// Each instance is named by its case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Cli, BadInputTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
