// Guest coverage from recorded blocks to an lcov tracefile. The fixture
// coverage_probe.dll runs in a bare Unicorn engine whose block hook feeds
// the recorder, as the machine's will; its lines are found by the markers
// in its source, and genhtml must take the tracefile without complaint.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "coverage/recorder.h"
#include "coverage/report.h"
#include "coverage/sources.h"
#include "pe/image.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace panelhost::coverage;

const fs::path kProbe = FIXTURE_DIR "/coverage_probe/coverage_probe.dll";
const fs::path kProbeSource = SOURCE_DIR "/tests/fixtures/coverage_probe/probe.cpp";
const fs::path kNames = FIXTURE_DIR "/coverage_names/coverage_names.dll";
const fs::path kNamesSource = SOURCE_DIR "/tests/fixtures/coverage_names/names.cpp";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The line of the source that carries "// line: NAME".
std::uint32_t marked_line(const std::string& name) {
    std::istringstream in(read_text(kProbeSource));
    std::string line;
    for (std::uint32_t n = 1; std::getline(in, line); ++n)
        if (line.ends_with("// line: " + name)) return n;
    ADD_FAILURE() << "no line marked " << name;
    return 0;
}

std::string run(const std::string& command) { return support::run_command(command + " 2>&1; echo \"exit $?\"").out; }

struct Scratch {
    Scratch() {
        char name[] = "/tmp/coverage_test.XXXXXX";
        dir = ::mkdtemp(name);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// The probe's image in a bare 32-bit Unicorn engine, each block reported
// to the recorder, its exports called as cdecl functions.
class Machine {
public:
    explicit Machine(Recorder& recorder) : recorder_(recorder) {
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), UC_ERR_OK);
        uc_mem_map(uc_, kStack, kStackSize, UC_PROT_READ | UC_PROT_WRITE);
        uc_mem_map(uc_, kReturn, 0x1000, UC_PROT_ALL);
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::on_block), this, 1, 0);
    }
    ~Machine() { uc_close(uc_); }

    // Maps `file`'s image at `base` (the probe holds no absolute addresses).
    void load(const fs::path& file, std::uint32_t base) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto image = panelhost::pe::Image::parse(std::move(bytes));
        ASSERT_TRUE(image) << image.error().message;
        auto memory = image->memory_image();
        std::uint32_t size = (image->size_of_image() + 0xfff) & ~0xfffu;
        memory.resize(size);
        ASSERT_EQ(uc_mem_map(uc_, base, size, UC_PROT_ALL), UC_ERR_OK);
        uc_mem_write(uc_, base, memory.data(), memory.size());
        for (const auto& e : image->exports()) exports_[e.name] = base + e.rva;
        base_ = base;
        size_ = size;
        recorder_.loaded(file, base, size);
    }
    void unload() {
        uc_mem_unmap(uc_, base_, size_);
        recorder_.unloaded(base_);
    }

    std::uint32_t call(const std::string& name, std::int32_t arg) {
        std::uint32_t esp = kStack + kStackSize - 16;
        std::uint32_t frame[2] = {kReturn, static_cast<std::uint32_t>(arg)};
        uc_mem_write(uc_, esp, frame, sizeof frame);
        uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
        recorder_.call_boundary();
        EXPECT_EQ(uc_emu_start(uc_, exports_.at(name), kReturn, 0, 100000), UC_ERR_OK);
        std::uint32_t eax = 0;
        uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
        return eax;
    }

private:
    static void on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
        static_cast<Machine*>(self)->recorder_.block(static_cast<std::uint32_t>(address), size);
    }
    static constexpr std::uint32_t kStack = 0x00100000, kStackSize = 0x10000, kReturn = 0x00001000;
    Recorder& recorder_;
    uc_engine* uc_ = nullptr;
    std::map<std::string, std::uint32_t> exports_;
    std::uint32_t base_ = 0, size_ = 0;
};

// Classify(5) in one life, Classify(-1) in another at another base.
Recorder probe_runs(const fs::path& file = kProbe) {
    Recorder recorder;
    Machine machine(recorder);
    machine.load(file, 0x10000000);
    EXPECT_EQ(machine.call("Classify", 5), 10u);
    machine.unload();
    machine.load(file, 0x20000000);
    EXPECT_EQ(machine.call("Classify", -1), 0xffffffffu);
    machine.unload();
    return recorder;
}

ModuleCoverage analysed(const Recorder& recorder) {
    EXPECT_EQ(recorder.modules().size(), 1u);
    auto coverage = analyse(*recorder.modules().begin()->second);
    EXPECT_TRUE(coverage) << coverage.error().message;
    return std::move(coverage).value();
}

const FileCoverage* file_named(const ModuleCoverage& c, const std::string& name) {
    for (const auto& f : c.files)
        if (f.path.filename() == name) return &f;
    return nullptr;
}

std::uint64_t count_of(const FileCoverage& f, std::uint32_t line) {
    auto it = f.lines.find(line);
    EXPECT_NE(it, f.lines.end()) << "line " << line << " holds no code";
    return it == f.lines.end() ? ~0ull : it->second;
}

// The two outcomes of each branch of a line, as {taken, not taken}.
std::vector<std::pair<std::uint64_t, std::uint64_t>> branches_of(const FileCoverage& f, std::uint32_t line) {
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> by_block;
    for (const auto& b : f.branches) {
        if (b.line != line) continue;
        (b.branch == 0 ? by_block[b.block].first : by_block[b.block].second) = b.count.value_or(~0ull);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [block, outcomes] : by_block) out.push_back(outcomes);
    return out;
}

TEST(Coverage, LinesBranchesAndFunctionsOfAKnownFixture) {
    Recorder recorder = probe_runs();
    ModuleCoverage c = analysed(recorder);
    EXPECT_EQ(c.debug_file, fs::path(kProbe.string() + ".debug"));
    EXPECT_FALSE(c.listing);
    EXPECT_TRUE(c.notes.empty()) << c.notes.front();
    const FileCoverage* probe = file_named(c, "probe.cpp");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->path, fs::path(kProbeSource).lexically_normal()) << "the debug copy names the source itself";

    // Two calls over two lives at two bases, counted together.
    EXPECT_EQ(count_of(*probe, marked_line("test")), 2u);
    EXPECT_EQ(count_of(*probe, marked_line("negative")), 1u);
    EXPECT_EQ(count_of(*probe, marked_line("start")), 1u);
    EXPECT_EQ(count_of(*probe, marked_line("loop")), 6u);   // the condition: five times true, once false
    EXPECT_EQ(count_of(*probe, marked_line("body")), 5u);
    EXPECT_EQ(count_of(*probe, marked_line("end")), 1u);
    EXPECT_EQ(count_of(*probe, marked_line("never")), 0u);
    // Every line of Classify ran; of the rest (Never, the entry point), none.
    for (const auto& [line, count] : probe->lines) {
        if (line < marked_line("never") - 1) {
            EXPECT_GT(count, 0u) << "line " << line;
        } else {
            EXPECT_EQ(count, 0u) << "line " << line;
        }
    }

    // `if (x < 0)`: one way each time; the loop's test: back five times, out once.
    auto test = branches_of(*probe, marked_line("test"));
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0].first + test[0].second, 2u);
    EXPECT_EQ(test[0].first * test[0].second, 1u);
    auto loop = branches_of(*probe, marked_line("loop"));
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(std::min(loop[0].first, loop[0].second), 1u);
    EXPECT_EQ(std::max(loop[0].first, loop[0].second), 5u);
    EXPECT_TRUE(branches_of(*probe, marked_line("never")).empty());

    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> functions;
    for (const auto& f : probe->functions) functions[f.name] = {f.line, f.count};
    EXPECT_EQ(functions["Classify"], (std::pair<std::uint32_t, std::uint64_t>{marked_line("test") - 1, 2}));
    EXPECT_EQ(functions["Never"], (std::pair<std::uint32_t, std::uint64_t>{marked_line("never") - 1, 0}));

    // Classify's seven blocks ran, Never's and the entry point's did not;
    // both branches went both ways.
    std::uint64_t lines = probe->lines.size(), hit = 0;
    for (const auto& [line, count] : probe->lines) hit += count > 0;
    EXPECT_EQ(summary_line(c), fmt::format("coverage_probe.dll: lines {} of {} ({:.1f}%), blocks 7 of 9, "
                                           "branches 4 of 4 taken",
                                           hit, lines, 100.0 * double(hit) / double(lines)));
}

TEST(Coverage, GenhtmlTakesTheTracefile) {
    Recorder recorder = probe_runs();
    Scratch scratch;
    // A second module built from the same source (as the three gauges share
    // the frame's): two records for one source file, under two test names.
    fs::create_directories(scratch.dir / "other");
    fs::copy_file(kProbe, scratch.dir / "other" / kProbe.filename());
    fs::copy_file(kProbe.string() + ".debug", scratch.dir / "other" / (kProbe.filename().string() + ".debug"));
    Recorder other = probe_runs(scratch.dir / "other" / kProbe.filename());
    fs::path info = scratch.dir / "probe.info";
    ASSERT_TRUE(write_tracefile(info, {analysed(recorder), analysed(other)}));
    std::string text = read_text(info);
    EXPECT_TRUE(text.starts_with("TN:coverage_probe\nSF:" + fs::path(kProbeSource).lexically_normal().string() + "\n"))
        << text;
    EXPECT_NE(text.find("\nFN:" + std::to_string(marked_line("test") - 1) + ",Classify\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDA:" + std::to_string(marked_line("body")) + ",5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nBRDA:" + std::to_string(marked_line("loop")) + ",0,"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("end_of_record\n"));
    EXPECT_NE(text.find("\nTN:coverage_probe_2\nSF:" + fs::path(kProbeSource).lexically_normal().string() + "\n"),
              std::string::npos) << text;

    std::string out = run(fmt::format("genhtml --branch-coverage --function-coverage -o '{}' '{}'",
                                      (scratch.dir / "html").string(), info.string()));
    EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(scratch.dir / "html" / "index.html"));

    // Each module alone beside it, under its test name; the second of one
    // file name is "_2".
    const std::string first = read_text(scratch.dir / "probe.info.coverage_probe.dll.info");
    const std::string second = read_text(scratch.dir / "probe.info.coverage_probe_2.dll.info");
    EXPECT_TRUE(first.starts_with("TN:coverage_probe\n")) << first;
    EXPECT_TRUE(second.starts_with("TN:coverage_probe_2\n")) << second;
    EXPECT_EQ(first + second, text);
}

// Function names come from the DWARF: untrusted, and C++ names hold commas,
// at which lcov 1.16 ends a name. Each is written escaped and without a
// comma; one name in one file is one record, its counts added.
TEST(Coverage, FunctionRecordsAsLcovReadsThem) {
    ModuleCoverage m;
    m.module = "m.gau";
    FileCoverage f;
    f.path = kProbeSource;
    f.lines = {{3, 1}, {7, 0}, {9, 1}};
    f.functions = {
        {"GaugeCallback(gauge::GaugeHeaderT<gauge::NativeAbi>*, int, unsigned int)", 3, 4},
        {"Point::Point(int, int)", 9, 1},   // the complete and the base constructor
        {"Point::Point(int, int)", 9, 0},
        {"Bell\x07\x1b[2J", 7, 0},
    };
    m.files.push_back(f);
    const std::string text = lcov_tracefile({m}, {});
    EXPECT_NE(text.find("FN:3,GaugeCallback(gauge::GaugeHeaderT<gauge::NativeAbi>*; int; unsigned int)\n"
                        "FN:7,Bell\\x07\\x1b[2J\n"
                        "FN:9,Point::Point(int; int)\n"
                        "FNDA:4,GaugeCallback(gauge::GaugeHeaderT<gauge::NativeAbi>*; int; unsigned int)\n"
                        "FNDA:0,Bell\\x07\\x1b[2J\n"
                        "FNDA:1,Point::Point(int; int)\n"
                        "FNF:3\nFNH:2\n"),
              std::string::npos)
        << text;

    // genhtml lists each whole.
    Scratch scratch;
    const fs::path info = scratch.dir / "f.info";
    std::ofstream(info) << text;
    const std::string out = run(fmt::format("genhtml -o '{}' '{}'", (scratch.dir / "html").string(), info.string()));
    EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    EXPECT_NE(out.find("functions..: 66.7% (2 of 3 functions)"), std::string::npos) << out;
    const std::string page = read_text(scratch.dir / "html" / "coverage_probe" / "probe.cpp.func.html");
    for (const char* name : {"GaugeCallback(gauge::GaugeHeaderT&lt;gauge::NativeAbi&gt;*; int; unsigned int)",
                             "Point::Point(int; int)", "Bell\\x07\\x1b[2J"})
        EXPECT_NE(page.find(std::string(">") + name + "</a>"), std::string::npos) << name << "\n" << page;
}

TEST(Coverage, AModuleWithoutDwarfGetsAListingOfItsInstructions) {
    Scratch scratch;
    fs::path stripped = scratch.dir / "coverage_probe.dll";   // no debug copy beside it
    fs::copy_file(kProbe, stripped);
    Recorder recorder = probe_runs(stripped);
    ModuleCoverage c = analysed(recorder);
    EXPECT_FALSE(c.debug_file);
    ASSERT_TRUE(c.listing);
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.notes, std::vector<std::string>{"no DWARF line information: instructions instead of lines"});
    // One line per instruction: "0x00001000  55                       push ebp".
    std::istringstream lines(*c.listing);
    std::string first;
    std::getline(lines, first);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(0x00001000  55 +push ebp)"))) << first;
    // The exports are its functions: Classify ran twice, Never not at all.
    std::map<std::string, std::uint64_t> functions;
    for (const auto& f : c.files[0].functions) functions[f.name] = f.count;
    EXPECT_EQ(functions, (std::map<std::string, std::uint64_t>{{"Classify", 2}, {"Never", 0}}));
    EXPECT_TRUE(summary_line(c).starts_with("coverage_probe.dll: instructions ")) << summary_line(c);
    EXPECT_NE(summary_line(c).find(", branches 4 of 4 taken"), std::string::npos) << summary_line(c);

    fs::path info = scratch.dir / "probe.info";
    ASSERT_TRUE(write_tracefile(info, {c}));
    fs::path listing = listing_path(info, stripped);
    EXPECT_EQ(read_text(listing), *c.listing);
    EXPECT_NE(read_text(info).find("SF:" + listing.string() + "\n"), std::string::npos);
    std::string out = run(fmt::format("genhtml --branch-coverage -o '{}' '{}'", (scratch.dir / "html").string(),
                                      info.string()));
    EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

TEST(Coverage, ADebugCopyOfOtherCodeIsNotBelieved) {
    Scratch scratch;
    fs::path module = scratch.dir / "coverage_probe.dll";
    fs::copy_file(kProbe, module);
    fs::copy_file(FIXTURE_DIR "/faulty_none.gau.debug", scratch.dir / "coverage_probe.dll.debug");
    ModuleCoverage c = analysed(probe_runs(module));
    EXPECT_FALSE(c.debug_file);
    EXPECT_TRUE(c.listing);
    ASSERT_EQ(c.notes.size(), 1u);
    EXPECT_EQ(c.notes[0], "coverage_probe.dll.debug does not hold this module's code (an older build?): "
                          "its lines are not used");
}

// The debug copy is found beside the module as a library is: a symbolic
// link out of the folder or a FIFO is not read (nor waited on).
TEST(Coverage, ADebugCopyIsReadOnlyFromTheModulesFolder) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& debug, const fs::path& outside);
        const char* note;
    } cases[] = {
        {"link_out", [](const fs::path& debug, const fs::path& outside) { fs::create_symlink(outside, debug); },
         "coverage_probe.dll.debug: it is a symbolic link out of the module's folder"},
        {"fifo", [](const fs::path& debug, const fs::path&) { ASSERT_EQ(::mkfifo(debug.c_str(), 0600), 0); },
         "coverage_probe.dll.debug: it is not a regular file"},
    };
    for (const Case& k : cases) {
        Scratch scratch;
        fs::create_directories(scratch.dir / "in");
        fs::path module = scratch.dir / "in" / "coverage_probe.dll";
        fs::copy_file(kProbe, module);
        k.make(scratch.dir / "in" / "coverage_probe.dll.debug", kProbe);
        ModuleCoverage c = analysed(probe_runs(module));
        EXPECT_FALSE(c.debug_file) << k.name;
        ASSERT_EQ(c.notes.size(), 1u) << k.name;
        EXPECT_EQ(c.notes[0].rfind(k.note, 0), 0u) << k.name << ": " << c.notes[0];
    }
}

TEST(Coverage, TheTracefileNeverReplacesAnInput) {
    Scratch scratch;
    fs::path module = scratch.dir / "coverage_probe.dll";
    fs::copy_file(kProbe, module);
    ModuleCoverage c = analysed(probe_runs(module));
    std::string before = read_text(module);
    auto written = write_tracefile(module, {c});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, panelhost::ErrorKind::usage);
    EXPECT_EQ(written.error().message, "the coverage tracefile " + module.string() + ": the same file as the module (" +
                                           module.string() + "); an output never replaces an input");
    EXPECT_EQ(read_text(module), before);
    // A folder that cannot take the file: an output error, nothing left behind.
    auto nowhere = write_tracefile(scratch.dir / "missing" / "cov.info", {c});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, panelhost::ErrorKind::output);
}

// A module whose DWARF puts lines in /etc/passwd, /dev/zero and
// /proc/self/environ (#line): the tracefile names only the module's own
// source, each other name is left out with a note, and genhtml reads none
// of them.
TEST(Coverage, TheTracefileNamesOnlySourcesInsideTheSourceRoot) {
    Recorder recorder;
    {
        Machine machine(recorder);
        machine.load(kNames, 0x10000000);
        for (const char* name : {"Named", "Passwd", "Zero", "Environ"}) machine.call(name, 1);
        machine.unload();
    }
    ModuleCoverage c = analysed(recorder);
    ASSERT_EQ(c.files.size(), 1u);
    EXPECT_EQ(c.files[0].path, kNamesSource);
    EXPECT_EQ(c.notes, (std::vector<std::string>{
                           "source file /etc/passwd left out of the tracefile: it lies outside the source root " +
                               kNamesSource.parent_path().string(),
                           "source file /dev/zero left out of the tracefile: it is not a regular file",
                           "source file /proc/self/environ left out of the tracefile: it lies on a kernel file system",
                       }));
    // Only the lines of names.cpp count: Named's ran, the entry point's did not.
    EXPECT_TRUE(summary_line(c).starts_with("coverage_names.dll: lines 3 of 6 (50.0%)")) << summary_line(c);

    Scratch scratch;
    const fs::path info = scratch.dir / "names.info";
    ASSERT_TRUE(write_tracefile(info, {c}));
    const std::string text = read_text(info);
    EXPECT_EQ(text.find("SF:"), text.rfind("SF:")) << text;
    EXPECT_NE(text.find("SF:" + kNamesSource.string() + "\n"), std::string::npos) << text;
    const std::string out = run(fmt::format("genhtml --branch-coverage -o '{}' '{}'", (scratch.dir / "html").string(),
                                            info.string()));
    EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Which names a tracefile may hold: a regular file inside a source root,
// links followed, and nothing else.
TEST(SourceRoots, ANameIsKeptOnlyForARegularFileInsideARoot) {
    Scratch scratch;
    const fs::path root = fs::canonical(scratch.dir) / "src", outside = fs::canonical(scratch.dir) / "elsewhere";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "folder");
    fs::create_directories(outside);
    for (const fs::path& f : {root / "a.cpp", root / "sub" / "b.h", outside / "c.cpp"}) std::ofstream(f) << "int x;\n";
    fs::create_symlink(outside / "c.cpp", root / "link_out.cpp");
    fs::create_symlink(root / "a.cpp", root / "sub" / "link_in.cpp");
    fs::create_symlink(outside, root / "folder_out");
    ASSERT_EQ(::mkfifo((root / "fifo.cpp").c_str(), 0600), 0);
    const std::vector<fs::path> roots = {root};
    const std::string outside_root = "it lies outside the source root " + root.string();
    struct Case {
        fs::path name;
        std::string kept_as;   // else:
        std::string why;
    } cases[] = {
        {root / "a.cpp", (root / "a.cpp").string(), ""},
        {root / "sub" / "b.h", (root / "sub" / "b.h").string(), ""},
        {root / "sub" / ".." / "a.cpp", (root / "a.cpp").string(), ""},
        {root / "sub" / "link_in.cpp", (root / "a.cpp").string(), ""},
        {outside / "c.cpp", "", outside_root},
        {root / ".." / "elsewhere" / "c.cpp", "", outside_root},
        {root / "link_out.cpp", "", outside_root + " (as " + (outside / "c.cpp").string() + ")"},
        {root / "folder_out" / "c.cpp", "", outside_root + " (as " + (outside / "c.cpp").string() + ")"},
        {"/etc/passwd", "", outside_root},
        {"/dev/zero", "", "it is not a regular file"},
        {root / "fifo.cpp", "", "it is not a regular file"},
        {root / "folder", "", "it is not a regular file"},
        {"/proc/self/environ", "", "it lies on a kernel file system"},
        {root / "missing.cpp", "", "it cannot be found (No such file or directory)"},
        {"a.cpp", "", "it is a relative path"},
        {"../src/a.cpp", "", "it is a relative path"},
    };
    for (const Case& k : cases) {
        auto kept = admit_source(k.name, roots);
        if (!k.kept_as.empty()) {
            ASSERT_TRUE(kept) << k.name << ": " << kept.error().message;
            EXPECT_EQ(kept->string(), k.kept_as) << k.name;
        } else {
            ASSERT_FALSE(kept) << k.name << " kept as " << *kept;
            EXPECT_EQ(kept.error().message, k.why) << k.name;
        }
    }
    // A kernel file is no source even with / as the root given.
    EXPECT_FALSE(admit_source("/proc/self/environ", std::vector<fs::path>{"/"}));
    EXPECT_TRUE(admit_source("/etc/passwd", std::vector<fs::path>{"/"}));
}

// The roots: the one given, else the folders of the units' own sources as
// the build names them; never the filesystem's root from the build, never a
// folder that is not there.
TEST(SourceRoots, TheBuildNamesTheRootsUnlessOneIsGiven) {
    Scratch scratch;
    const fs::path dir = fs::canonical(scratch.dir);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    panelhost::debuginfo::DebugInfo info;
    info.unit_sources = {dir / "a" / "one.cpp", dir / "a" / "two.cpp", dir / "b" / "three.cpp", "/passwd",
                         dir / "gone" / "four.cpp", "relative.cpp"};
    EXPECT_EQ(source_roots(std::nullopt, info), (std::vector<fs::path>{dir / "a", dir / "b"}));
    EXPECT_EQ(source_roots(dir / "b" / ".." / "a", info), (std::vector<fs::path>{dir / "a"}));
    EXPECT_EQ(source_roots(fs::path("/"), info), (std::vector<fs::path>{"/"}));
}

TEST(Recorder, KeepsBlocksByModuleAndWhichFollowedWhich) {
    Recorder r;
    r.block(0x5000, 4);   // in no module: ignored
    r.loaded("a.gau", 0x1000, 0x1000);
    r.block(0x1000, 8);
    r.block(0x1010, 4);   // after 0x1000
    r.block(0x1000, 8);
    r.block(0x1020, 4);   // the second successor of 0x1000
    r.block(0x1000, 8);
    r.block(0x1030, 2);   // a third: more than two
    r.call_boundary();
    r.block(0x1010, 4);   // no predecessor across a call boundary
    r.unloaded(0x1000);
    r.block(0x1000, 8);   // unmapped now: ignored
    r.loaded("a.gau", 0x7000, 0x1000);   // the same file at another base
    r.block(0x7010, 4);

    ASSERT_EQ(r.modules().size(), 1u);
    const ModuleRuns& a = *r.modules().at("a.gau");
    EXPECT_EQ(a.loads, 2u);
    const BlockRun& first = a.blocks.at(std::uint64_t(0) << 32 | 8);
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.nexts, 2);
    EXPECT_EQ(first.next_rva, (std::array<std::uint32_t, 2>{0x10, 0x20}));
    EXPECT_EQ(first.next_count, (std::array<std::uint64_t, 2>{1, 1}));
    EXPECT_TRUE(first.more_nexts);
    const BlockRun& second = a.blocks.at(std::uint64_t(0x10) << 32 | 4);
    EXPECT_EQ(second.count, 3u);   // twice at 0x1000, once at 0x7000
    EXPECT_EQ(second.nexts, 1);
    EXPECT_EQ(second.next_rva[0], 0u);
    EXPECT_EQ(second.next_count[0], 1u) << "what ran after it in another call or life is no successor";
    EXPECT_EQ(a.blocks.at(std::uint64_t(0x30) << 32 | 2).nexts, 0) << "the call ended after it";
    EXPECT_EQ(a.blocks.size(), 4u);
}

}  // namespace
