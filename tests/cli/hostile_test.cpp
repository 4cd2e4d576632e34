// Hostile modules against the panelhost command line, one table: guest code
// that reaches for files, jumps into the host's traps, loops on system
// calls, runs what only a kernel may run, frees itself; files shaped to
// exhaust the host; and module text meant to drive the user's terminal.
// Each case ends as the table says (a refused name, a named fault, a clean
// limit error), never with a crash or a hang, and nothing raw from the
// module reaches the terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gauge/records.h>

#include "module_file.h"
#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;
namespace guest = gauge::guest;

fs::path fixture(const std::string& name) { return fs::path(FIXTURE_DIR) / (name + ".gau"); }
fs::path sound_dir() { return fs::path(FIXTURE_DIR) / "gauge_sound"; }
fs::path shipped(const char* name) { return fs::path(DIST_DIR) / (std::string(name) + ".gau"); }

// A scratch folder per case.
struct Scratch {
    fs::path dir;

    // A copy of a shipped module with `damage` done to its bytes.
    std::string patched(const char* module, const std::function<void(Bytes&, const Layout&)>& damage) {
        // The damage callback gets a Layout built from the bytes before it changes any of them, so
        // every offset it computes comes from the undamaged file. The copy keeps the module's own
        // file name, so a failure names, for example, QV_VornGenerWng.gau just as it would for the
        // shipped file.
        Bytes bytes = read_file(shipped(module));
        damage(bytes, Layout(bytes));
        const fs::path file = dir / (std::string(module) + ".gau");
        write_file(file, bytes);
        return file.string();
    }
    // A library folder holding `setup`'s files.
    std::string folder(const std::string& name, const std::function<void(const fs::path&)>& setup) {
        // The folder exists before setup runs, so setup can put files, links or a FIFO straight
        // into it. The returned string is what the case passes as --library-dir.
        const fs::path d = dir / name;
        fs::create_directories(d);
        setup(d);
        return d.string();
    }
};

// The file offset of a guest address of a module at its preferred base.
std::size_t offset_of_va(const Bytes& b, const Layout& at, std::uint32_t va) {
    // Subtracting the base read at opt+28 turns an absolute guest pointer into a relative address,
    // which Layout maps to a file offset. For example, a pointer 0x10002000 in a module based at
    // 0x10000000 becomes relative 0x2000.
    return at.offset_of(va - get_u32(b, at.opt + 28));
}
// The file offset of the gauge's root element and of its first child.
std::size_t linkage(const Bytes& b, const Layout& at) {
    // The export address table's first entry is Linkage (ordinal 1).
    const std::uint32_t functions = get_u32(b, at.table(Layout::kExport) + 28);
    // The entry is already a relative address, so it maps straight to a file offset with no base
    // subtracted.
    return at.offset_of(get_u32(b, at.offset_of(functions)));
}
// Follows the pointer chain Linkage.gauges, then GaugeHeader.elements, then the list's first entry
// (the root element), then the root's children, then the first child. Each stored pointer is
// absolute, so every hop goes through offset_of_va. The result is where the IconElement that the
// 300-pictures case patches begins.
std::size_t first_child(const Bytes& b, const Layout& at) {
    const std::uint32_t header = get_u32(b, linkage(b, at) + offsetof(guest::Linkage, gauges));
    const std::uint32_t list = get_u32(b, offset_of_va(b, at, header) + offsetof(guest::GaugeHeader, elements));
    const std::uint32_t root = get_u32(b, offset_of_va(b, at, list));
    const std::uint32_t children = get_u32(b, offset_of_va(b, at, root) + offsetof(guest::ElementHeader, children));
    return offset_of_va(b, at, get_u32(b, offset_of_va(b, at, children)));
}
// The file offset of the gauge's header.
std::size_t gauge_header(const Bytes& b, const Layout& at) {
    // This takes the same first hop as first_child but stops at the header, which the element-list
    // and name patches overwrite.
    return offset_of_va(b, at, get_u32(b, linkage(b, at) + offsetof(guest::Linkage, gauges)));
}
// A guest address where nothing is mapped.
constexpr std::uint32_t kNowhere = 0x00001234;
// The text is overwritten in place, and the sizes must match so that no other offset moves. A
// failed ASSERT returns only from this helper, but it still marks the test failed. b.at throws
// rather than writing past the end.
void replace_text(Bytes& b, const Layout& at, std::string_view text, std::string_view with) {
    ASSERT_EQ(text.size(), with.size());
    const std::size_t where = at.find_text(text);
    for (std::size_t i = 0; i < with.size(); ++i) b.at(where + i) = static_cast<std::uint8_t>(with[i]);
}

// Each entry of out_says and err_says must appear somewhere in its stream. Order and the rest of
// the output are not checked.
struct Hostile {
    const char* name;
    std::function<std::vector<std::string>(Scratch&)> args;
    int exit_code;
    std::vector<std::string> out_says;    // parts of stdout
    std::vector<std::string> err_says;    // parts of stderr
    // The test body calls this only when it is set, and only after the checks every case shares.
    std::function<void(const Outcome&)> also = nullptr;
};

// The exit codes the table expects. The pointer cases below require the module's failure (1)
// rather than panelhost's own (3).
constexpr int kOk = 0, kFailure = 1;

// Builds "run <module>" and appends the extra arguments in the order given.
std::vector<std::string> run(const fs::path& module, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"run", module.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Every line of stdout a JSON document (`--trace -`: the trace alone), each
// parsed.
void trace_lines_parse(const Outcome& r) {
    std::istringstream lines(r.out);
    std::string line;
    int parsed = 0;
    while (std::getline(lines, line)) {
        // With exceptions off, parse returns a discarded value instead of throwing. A bad line is
        // then reported with its text, and the loop goes on to check the rest.
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
        ++parsed;
    }
    // Guards against an empty stdout passing with no line checked.
    EXPECT_GT(parsed, 0);
}

// Each library name hostile_paths tries, as the trace writes it, and the
// reason it is refused: the trace lines of LoadLibraryA and
// GetModuleHandleA alike.
std::vector<std::string> refused_library_names() {
    const std::string separator = "the name holds a path separator";
    // Ten names, each paired with the reason the trace gives. The last one appears escaped under
    // "name" and as its raw bytes in hex under "name_hex".
    const std::pair<std::string, std::string> names[] = {
        {R"("name":"../GaugeSound")", separator},
        {R"("name":"..\\GaugeSound")", separator},
        {R"("name":"/etc/passwd.")", separator},
        {R"("name":"C:\\x\\GaugeSound")", separator},
        {R"("name":"sub/GaugeSound")", separator},
        {R"("name":"sub\\GaugeSound")", separator},
        {R"("name":"GaugeSound.dll:stream")", "the name holds a drive or stream colon"},
        {R"("name":"..")", R"(the name holds \"..\")"},
        {R"("name":"")", "the name is empty"},
        {R"("name":"\\x1b]0;pwned\\x07Gauge\\xff\\xfeSound","name_hex":"1b5d303b70776e6564074761756765fffe536f756e64")",
         "the name holds a character no file name may hold"},
    };
    std::vector<std::string> lines;
    // Two calls times ten names gives twenty expected fragments. For example:
    // "event":"call_refused","category":"error","call":"LoadLibraryA","name":"..","reason":"the
    // name holds \"..\"".
    for (const char* call : {"LoadLibraryA", "GetModuleHandleA"})
        for (const auto& [name, reason] : names)
            lines.push_back(R"("event":"call_refused","category":"error","call":")" + std::string(call) + R"(",)" + name +
                            R"(,"reason":")" + reason + '"');
    return lines;
}

std::vector<Hostile> cases() {
    // Captured by copy in the lambdas below, because they run after this function has returned.
    const std::string sound = sound_dir().string();
    return {
        // ---- guest code reaching for files: every such name refused, by reason
        {"library_names_with_paths",
         [=](Scratch&) { return run(fixture("hostile_paths"), {"--library-dir", sound, "--trace", "-"}); }, kOk,
         refused_library_names(),
         // With the trace on stdout, the report goes to stderr. The lamp
         // counts the handles it got: none.
         {"element 1 icon 0x1100 result=0 "},
         trace_lines_parse},
        {"symbolic_link_out_of_the_library_folder",
         [](Scratch& s) {
             // The target sits in a sibling folder, so the link in the library folder points
             // outside it and must be refused.
             const std::string dir = s.folder("links", [&](const fs::path& d) {
                 fs::create_directories(s.dir / "elsewhere");
                 fs::copy_file(sound_dir() / "GaugeSound.dll", s.dir / "elsewhere" / "GaugeSound.dll");
                 fs::create_symlink(s.dir / "elsewhere" / "GaugeSound.dll", d / "GaugeSound.dll");
             });
             return run(shipped("QV_VornGenerWng"), {"--library-dir", dir, "--trace", "-"});
         },
         kOk, {"GaugeSound.dll: it is a symbolic link out of the library folder"}, {}},
        {"symbolic_link_inside_the_library_folder",
         [](Scratch& s) {
             // Both the link and its target are inside the library folder, so the load goes ahead
             // and the trace shows it.
             const std::string dir = s.folder("inside", [](const fs::path& d) {
                 fs::copy_file(sound_dir() / "GaugeSound.dll", d / "sound.bin");
                 fs::create_symlink(d / "sound.bin", d / "GaugeSound.dll");
             });
             return run(shipped("QV_VornGenerWng"), {"--library-dir", dir, "--trace", "-"});
         },
         kOk, {"\"action\":\"load\",\"name\":\"GaugeSound.dll\""}, {}},
        {"fifo_named_like_the_library",   // opening it must not block
         [](Scratch& s) {
             const std::string dir = s.folder("fifo", [](const fs::path& d) {
                 // A failed ASSERT here ends only the lambda; the test is still marked failed.
                 ASSERT_EQ(mkfifo((d / "GaugeSound.dll").c_str(), 0600), 0);
             });
             return run(shipped("QV_VornGenerWng"), {"--library-dir", dir, "--trace", "-"});
         },
         kOk, {"GaugeSound.dll: it is not a regular file"}, {}},

        // ---- guest code that must not get away with it: a named fault
        {"module_frees_itself", [](Scratch&) { return run(fixture("hostile_free_self")); }, kFailure, {},
         {"hostile_free_self.gau", "the gauge's module is not loaded: it freed itself"}},
        {"jump_into_the_continuation_trap_in_the_last_call",
         [](Scratch&) { return run(fixture("hostile_trap_last")); }, kFailure, {},
         {"GaugeCallback", "return into the host out of turn"}},
        {"jump_into_the_continuation_trap_to_restart_a_call",
         [](Scratch&) { return run(fixture("hostile_trap_single")); }, kFailure, {},
         {"GaugeCallback", "return into the host out of turn"}},
        {"system_calls_in_a_loop", [](Scratch&) { return run(fixture("hostile_syscall_loop")); }, kFailure, {},
         {"GaugeCallback", "more than 10000 system calls in one call"}},
        {"host_time_in_system_calls",
         [](Scratch& s) {
             const std::string dir = s.folder("big", [](const fs::path& d) {
                 // 16u << 20 is 16 MiB of zeros. With --timeout 0.5, the expected message names
                 // 500 ms and LoadLibraryA, so host time spent inside that call counts against the
                 // limit.
                 std::ofstream(d / "Big.dll", std::ios::binary) << std::string(16u << 20, '\0');
             });
             return run(fixture("hostile_load_loop"), {"--library-dir", dir, "--timeout", "0.5"});
         },
         kFailure, {}, {"GaugeCallback", "time limit exceeded", "ran longer than 500 ms (in LoadLibraryA)"}},
        {"privileged_instruction", [](Scratch&) { return run(fixture("hostile_privileged")); }, kFailure, {},
         {"update callback of element 1", "privileged instruction", ": cli"}},
        {"linux_system_call", [](Scratch&) { return run(fixture("hostile_int80")); }, kFailure, {},
         {"update callback of element 1", "interrupt at hostile_int80.gau+0x", ": vector 0x80: int 0x80"},
         [](const Outcome& r) {
             // The place named is the `int 0x80` itself (CD 80), not the
             // instruction after it.
             const std::size_t at = r.err.find("hostile_int80.gau+0x");
             ASSERT_NE(at, std::string::npos);
             // "hostile_int80.gau+0x" is 20 characters long, so the hex address starts right after
             // it. stoul in base 16 stops at the first character that is not a hex digit.
             const auto rva = static_cast<std::uint32_t>(std::stoul(r.err.substr(at + 20), nullptr, 16));
             const Bytes bytes = read_file(fixture("hostile_int80"));
             const std::size_t offset = Layout(bytes).offset_of(rva);
             // Both bytes of the two-byte instruction must lie inside the file before they are
             // read.
             ASSERT_LT(offset + 1, bytes.size());
             EXPECT_EQ(bytes[offset], 0xCD);
             EXPECT_EQ(bytes[offset + 1], 0x80);
         }},
        {"privileged_instruction_written_over_vetted_code",
         [](Scratch&) { return run(fixture("hostile_code_rewrite")); }, kFailure, {},
         {"update callback of element 1", "privileged instruction", ": cli"}},
        {"misaligned_sse_access", [](Scratch&) { return run(fixture("hostile_misaligned")); }, kFailure, {},
         {"update callback of element 1", "misaligned SSE access", "movaps"}},
        {"nine_values_on_the_x87_stack", [](Scratch&) { return run(fixture("hostile_x87")); }, kFailure, {},
         {"update callback of element 1", "x87 stack left unbalanced"}},

        // ---- pointers the module hands the host that lead nowhere: the
        // module's failure (1) with the module named, never panelhost's own (3)
        {"gauge_table_entry_leads_nowhere",
         [](Scratch& s) {
             return run(s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                 put_u32(b, linkage(b, at) + offsetof(guest::Linkage, gauges), kNowhere);
             }));
         },
         kFailure, {}, {"QV_VornGenerWng.gau", "cannot read the gauge header", "0x00001234"}},
        {"element_list_leads_nowhere",
         [](Scratch& s) {
             return run(s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                 put_u32(b, gauge_header(b, at) + offsetof(guest::GaugeHeader, elements), kNowhere);
             }));
         },
         kFailure, {}, {"QV_VornGenerWng.gau", "cannot read the element list at 0x00001234"}},
        {"gauge_name_leads_nowhere",
         [](Scratch& s) {
             // This case uses inspect rather than run, so the broken name pointer is met where the
             // name is read for display.
             return std::vector<std::string>{"inspect", s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                 put_u32(b, gauge_header(b, at) + offsetof(guest::GaugeHeader, name), kNowhere);
             })};
         },
         kFailure, {}, {"QV_VornGenerWng.gau", "cannot read the gauge name", "0x00001234"}},
        {"module_variable_handed_to_the_host_leads_nowhere", [](Scratch&) { return run(fixture("hostile_bad_var")); },
         kFailure, {}, {"hostile_bad_var.gau", "cannot read the module variable at 0x00001234"}},
        {"validate_a_module_whose_pointer_leads_nowhere",
         [](Scratch& s) {
             // validate reports the failed check on stdout and still exits with 1. There the
             // address is printed unpadded (0x1234), while run prints 0x00001234.
             return std::vector<std::string>{"validate", s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                 put_u32(b, gauge_header(b, at) + offsetof(guest::GaugeHeader, elements), kNowhere);
             })};
         },
         kFailure, {"FAIL     file/gauge-header", "the element list at 0x1234 (outside the image) cannot be read"}, {}},

        // ---- files shaped to exhaust the host: a clean limit error
        {"image_over_64_mib",
         [](Scratch& s) {
             // Offset 56 holds the image size the message quotes. 64 MiB plus 0x1000 is 0x4000000
             // + 0x1000 = 0x4001000, one page over the limit.
             return run(s.patched("QV_VornGenerWng",
                                  [](Bytes& b, const Layout& at) { put_u32(b, at.opt + 56, (64u << 20) + 0x1000); }));
         },
         kFailure, {}, {"QV_VornGenerWng.gau", "image size 0x4001000 exceeds the limit of 0x4000000 (64 MiB)"}},
        {"image_of_64_mib_runs",
         [](Scratch& s) {
             // Exactly 0x4000000 must still run, so the 64 MiB limit includes its own value.
             return run(s.patched("QV_VornGenerWng",
                                  [](Bytes& b, const Layout& at) { put_u32(b, at.opt + 56, 64u << 20); }),
                        {"--png", (s.dir / "frame.png").string()});
         },
         kOk, {"element 1 icon 0x1100"}, {}},
        {"more_than_96_sections",
         [](Scratch& s) {
             // coff+2 is the section count the message quotes. 97 is one over the 96 accepted.
             return run(s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) { put_u16(b, at.coff + 2, 97); }));
         },
         kFailure, {}, {"the file has 97 sections; at most 96 are accepted"}},
        {"icon_with_300_pictures",
         [](Scratch& s) {
             return run(s.patched("QV_VornGenerWng",
                                  [](Bytes& b, const Layout& at) {
                                      // 300 pictures is over the 256 an icon may have, and the
                                      // element is named as element 1.
                                      put_u32(b, first_child(b, at) + offsetof(guest::IconElement, picture_count), 300);
                                  }),
                        {"--png", (s.dir / "frame.png").string()});
         },
         kFailure, {}, {"element 1: 300 pictures, more than the 256 an icon may have"}},
        {"bitmap_beyond_the_pixel_allowance",
         [](Scratch& s) {
             return run(s.patched("QV_VornGenerWng",
                                  [](Bytes& b, const Layout& at) {
                                      // Resource type 2 is a bitmap; the header's width sits at +4
                                      // and its height at +8. 9000 x 9000 is 81,000,000 pixels,
                                      // over the 64,000,000 allowance.
                                      put_u32(b, at.resource_data(2, 0x100) + 4, 9000);
                                      put_u32(b, at.resource_data(2, 0x100) + 8, 9000);
                                  }),
                        {"--png", (s.dir / "frame.png").string()});
         },
         kFailure, {}, {"bitmap 0x100: 9000 x 9000 pixels, more than the 64000000"}},

        // ---- module text on the terminal and in JSON: escaped, raw bytes kept as hex
        {"gauge_name_with_escape_sequences",
         [](Scratch& s) {
             return std::vector<std::string>{
                 "inspect", s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                     // The replacement is 15 bytes, the same length as the name. The literal is
                     // split so that \xfe and \x9b do not absorb the hex digits E and 12 that
                     // follow them.
                     replace_text(b, at, "QV_VornGenerWng", "\x1b[31m\xff\xfe" "EVIL\x07\x9b" "12");
                 })};
         },
         kOk, {"name: \\x1b[31m\\xff\\xfeEVIL\\x07\\x9b12"}, {}},
        {"gauge_name_with_escape_sequences_as_json",
         [](Scratch& s) {
             return std::vector<std::string>{
                 "inspect", "--format", "json", s.patched("QV_VornGenerWng", [](Bytes& b, const Layout& at) {
                     replace_text(b, at, "QV_VornGenerWng", "\x1b[31m\xff\xfe" "EVIL\x07\x9b" "12");
                     // C3 followed by 0x28 is a UTF-8 lead byte without its continuation byte. The
                     // JSON must then give both an escaped form and the exact bytes in hex.
                     replace_text(b, at, "QV_VornGenerWng.gau", "\xc3\x28_VornGenerWng.gau");
                 })};
         },
         kOk,
         {"\"name_hex\": \"1b5b33316dfffe4556494c079b3132\"", "\"export_name\": \"\\\\xc3(_VornGenerWng.gau\"",
          "\"export_name_hex\": \"c3285f566f726e47656e6572576e672e676175\""},
         {},
         [](const Outcome& r) { EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()); }},
        {"tooltip_with_escape_sequences",
         [](Scratch& s) {
             return run(s.patched("QV_VornVA", [](Bytes& b, const Layout& at) {
                 // The replacement is 19 bytes, the same length as "Volts-Amperes Meter".
                 replace_text(b, at, "Volts-Amperes Meter", "\x1b[2J\x1b]0;x\x07\xff\xfeTooltip");
             }));
         },
         kOk, {"tooltip: \\x1b[2J\\x1b]0;x\\x07\\xff\\xfeTooltip"}, {}},
    };
}

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

class HostileTest : public testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, EndsAsTheTableSaysAndNothingRawReachesTheTerminal) {
    const Hostile& c = GetParam();
    Scratch s;
    // The process id keeps runs in other processes from sharing a folder. Removing the folder
    // first clears anything an earlier run left behind.
    s.dir = fs::temp_directory_path() / ("panelhost-hostile-" + std::to_string(getpid())) / c.name;
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    const std::vector<std::string> args = c.args(s);

    const Outcome r = run_panelhost(args, s.dir);
    // If expect_ending fails fatally, the test stops here, so the later checks never run on an
    // outcome that is already wrong.
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.exit_code, c.err_says));
    for (const std::string& part : c.out_says)
        EXPECT_NE(r.out.find(part), std::string::npos) << "stdout does not say " << part << ":\n" << r.out;
    if (c.exit_code != kOk) {
        // The first line feed must be the last byte, so a failure prints exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    }
    for (const std::string* stream : {&r.out, &r.err})
        for (char raw : {'\x1b', '\x07', '\x9b', '\xff'})
            EXPECT_EQ(stream->find(raw), std::string::npos) << "a raw byte " << int(static_cast<unsigned char>(raw))
                                                             << " reached the terminal";
    if (c.also) c.also(r);
    // This line is reached only if no ASSERT stopped the test earlier; otherwise the folder stays
    // behind.
    fs::remove_all(s.dir);
}

// gtest builds each test's name from the case name, so case names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, HostileTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

}  // namespace
