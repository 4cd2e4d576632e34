// The validator on modules whose faults are known, read from its report
// value: each faulty fixture must be named by its test, the conformant
// fixture and the shipped modules must pass everything, a test whose
// prerequisite stopped is blocked by it, the selection runs what it needs
// and reports what was asked, and the report replays from its seed.
#include "pe/image.h"
#include "panel/host.h"
#include "support/pe_bytes.h"
#include "validate/sound_library.h"
#include "validate_support.h"

#include <gauge/records.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

namespace {

using namespace validate_test;
using v::Status;

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ------------------------------------------------------------------ fixtures

struct FaultCase {
    const char* fixture;
    const char* test;    // the test that must name the fault
};

const FaultCase kFaults[] = {
    {"faulty_stack", "life/calling-convention"},
    {"faulty_service", "life/panel-services"},
    {"faulty_leak", "life/references"},
    {"faulty_leak_held", "life/references"},   // one reference too many while it already holds one
    {"faulty_loop", "life/call-budget"},
    {"faulty_rodata", "life/memory-writes"},
    {"faulty_drawflag", "values/draw-flags"},
    {"faulty_instances", "endurance/instances"},
    {"faulty_reloc", "life/memory-access"},   // faults only when loaded away from its base
    {"faulty_import", "life/imports"},
    {"hostile_privileged", "life/instructions"},        // cli
    {"hostile_int80", "life/instructions"},             // int 0x80
    {"hostile_code_rewrite", "life/instructions"},      // cli written over a nop that already ran
    {"hostile_misaligned", "life/instructions"},        // movaps from an address 4 past a 16-byte boundary
    {"hostile_x87", "life/calling-convention"},         // nine values on the x87 stack for one result
    {"hostile_trap_last", "life/calling-convention"},   // pre-draw jumps into the host's continuation trap
    {"hostile_syscall_loop", "life/call-budget"},       // 20,000 system calls in one pre-update
    {"hostile_stale_handle", "life/library-handles"},   // GetProcAddress through the handle of an unloaded library
    {"hostile_free_self", "life/library-handles"},      // FreeLibrary of its own module
    {"hostile_import_write", "life/import-table"},      // writes into ImportTable
    {"hostile_attach_write", "life/entry-point"},       // writes into .rdata at process attach
    // Click handlers, called only when an area is clicked.
    {"hostile_click_loop", "mouse/areas"},              // never returns
    {"hostile_click_fault", "mouse/areas"},             // writes to an unmapped address
    {"hostile_click_stack", "mouse/areas"},             // returns into its overwritten return address
    {"hostile_click_outside", "mouse/areas"},           // its area's handler pointed outside the module
};

// Each fault fails its test, and the command the report gives to reproduce
// it runs that test alone (its prerequisites unreported) to the same
// findings. A fault an earlier test met first is that test's one finding,
// which lists the naming test (blocked by it); alone, the naming test finds
// the same cause.
TEST(ValidateFixtures, EachFaultIsNamedByItsTestAndReproducedAlone) {
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.fixture);
        const v::Report report = validate(options(fixture(c.fixture)));
        EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::module_failed);
        const v::PassReport& pass = first_pass(report);
        const v::TestResult& named = result(pass, c.test);
        // The file itself is sound: every fault lies in what the module does.
        for (const std::string& id : ids_with(pass, Status::fail)) EXPECT_NE(id.rfind("file/", 0), 0u) << id;
        const v::TestResult* owner = &named;
        std::string cause;
        if (named.status == Status::blocked) {
            owner = &result(pass, named.blocked_by);
            for (const v::Finding& f : owner->findings)
                if (std::ranges::find(f.also_in, c.test) != f.also_in.end()) cause = v::cause_of(f);
            EXPECT_NE(cause, "") << text_of(report);
        }
        EXPECT_EQ(owner->status, Status::fail) << text_of(report);
        EXPECT_EQ(owner->reproduce,
                  fmt::format("panelhost validate {} --only {} --seed 1234", fixture(c.fixture).string(), owner->id));

        v::Options alone = options(fixture(c.fixture));
        alone.only = {c.test};
        const v::PassReport again = first_pass(validate(alone));
        ASSERT_EQ(ids(again), std::vector<std::string>{c.test});
        EXPECT_EQ(again.tests[0].status, Status::fail);
        if (cause.empty()) {
            EXPECT_EQ(messages(again.tests[0]), messages(named));
        } else {
            ASSERT_FALSE(again.tests[0].findings.empty());
            EXPECT_EQ(v::cause_of(again.tests[0].findings[0]), cause);
        }
    }
}

// A module whose entry point writes into its own read-only data never
// finishes loading: it is unmapped before the step's writes are filed, and
// the finding still says where the instruction and the address lie in it
// (module, RVA, section), as it does for a module that stays loaded.
TEST(ValidateFixtures, AWriteAtAFailedAttachIsPlacedInItsModule) {
    v::Options o = options(fixture("hostile_attach_write"), 2);
    o.only = {"life/entry-point"};
    const v::Report report = validate(o);
    const std::vector<std::string> found = messages(result(first_pass(report), "life/entry-point"));
    ASSERT_EQ(found.size(), 1u) << text_of(report);
    const std::string& m = found[0];
    auto image = panelhost::pe::Image::parse(read_file(fixture("hostile_attach_write")));
    ASSERT_TRUE(image) << image.error().message;
    const auto section = [&](std::uint32_t rva) {
        const panelhost::pe::Section* s = image->section_at(rva);
        return s ? s->name : std::string("(none)");
    };
    // The instruction as every fault names it, its source line included
    // (the module's debug copy lies beside it); the address as a write's.
    static const std::regex kWrite(
        R"(entry point, loading the module \(process attach\): the instruction at hostile_attach_write\.gau\+0x([0-9a-f]+) )"
        R"(\(\.text, 0x([0-9a-f]+)\) in FixtureProcessAttach at hostile/hostile\.cpp:[0-9]+ wrote 4 bytes at 0x([0-9a-f]+) )"
        R"(\(hostile_attach_write\.gau\+0x([0-9a-f]+), \.rdata, read-only\), outside .*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m, match, kWrite)) << m;
    const auto number = [&](int i) { return static_cast<std::uint32_t>(std::stoul(match[i].str(), nullptr, 16)); };
    const std::uint32_t pc_rva = number(1), pc = number(2), address = number(3), address_rva = number(4);
    EXPECT_EQ(section(pc_rva), ".text");
    EXPECT_EQ(section(address_rva), ".rdata");
    EXPECT_EQ(pc - pc_rva, address - address_rva);   // one base
    EXPECT_EQ(m.find("unmapped"), std::string::npos) << m;
}

// A loop that writes into ImportTable 200,000 times in one update cycle:
// each step's findings stop at a bound, led by the count they stand for
// (kept one by one, they took gigabytes).
TEST(ValidateFixtures, AFloodOfForbiddenWritesIsCountedNotKeptWhole) {
    v::Options o = options(fixture("hostile_write_flood"), 2);
    o.only = {"life/import-table"};
    const v::Report report = validate(o);
    const v::TestResult& named = result(first_pass(report), "life/import-table");
    EXPECT_EQ(named.status, Status::fail);
    const std::vector<std::string> found = messages(named);
    ASSERT_FALSE(found.empty());
    EXPECT_NE(found[0].find(": 200000 writes into ImportTable, the first 1000 listed one by one"), std::string::npos)
        << found[0];
    // Each step that ran the loop files its count and a thousand writes.
    EXPECT_EQ((found.size() + named.more_findings) % 1001, 0u) << found.size() << " + " << named.more_findings;
}

// A gauge whose elements name no failure key has none to switch.
const std::vector<std::string> kNoFailureKeys = {"failures/switch", "failures/actions"};

TEST(ValidateFixtures, ConformantFixturePassesEveryLevel) {
    const v::Report report = validate(options(fixture("faulty_none")));
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
    EXPECT_EQ(report.counts(), (v::Counts{.passed = static_cast<int>(v::all_tests().size() - kNoFailureKeys.size()),
                                          .skipped = static_cast<int>(kNoFailureKeys.size())}))
        << text_of(report);
    EXPECT_EQ(ids_with(first_pass(report), Status::skip), kNoFailureKeys);
    EXPECT_EQ(ids(first_pass(report)), suite_ids([](const v::TestCase&) { return true; }));
}

// The example gauge takes clicks, the wheel and failures: every test has
// something to check, and passes.
TEST(ValidateFixtures, TheExampleGaugePassesEveryTest) {
    const v::Report report = validate(options(fs::path(DIST_DIR) / "examples" / "ExampleControls.gau"));
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
    EXPECT_EQ(report.counts(), (v::Counts{.passed = static_cast<int>(v::all_tests().size())})) << text_of(report);
}

TEST(ValidateFixtures, StateKeptOnPurposeIsAWarningOnly) {
    const v::Report report = validate(options(fixture("faulty_state")));
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
    EXPECT_EQ(ids_with(first_pass(report), Status::warn), std::vector<std::string>{"values/determinism"});
    EXPECT_EQ(report.counts().failed, 0);
}

TEST(ValidateShippedModules, PassAtTheTopLevel) {
    for (const char* name : {"QV_VornVA", "QV_Vorn_GearCtrls", "QV_VornGenerWng"}) {
        SCOPED_TRACE(name);
        const v::Report report = validate(options(shipped(name)));
        EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
        // Not even a warning, the layout warnings included; their elements
        // name no failure key.
        EXPECT_EQ(report.counts(), (v::Counts{.passed = static_cast<int>(v::all_tests().size() - kNoFailureKeys.size()),
                                              .skipped = static_cast<int>(kNoFailureKeys.size())}))
            << text_of(report);
    }
}

// Low alignment and a writable code section give up the loader's protection:
// warnings, not failures. The section's name comes from the module: the
// report keeps its bytes, the text shows them escaped.
TEST(ValidateFixtures, LayoutWithoutProtectionIsAWarningOnly) {
    const v::Report report = validate(options(fixture("faulty_layout"), 1));
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
    EXPECT_EQ(ids_with(first_pass(report), Status::warn), std::vector<std::string>{"file/sections"});
    EXPECT_EQ(messages(result(first_pass(report), "file/sections")),
              (std::vector<std::string>{
                  "low alignment: sections are aligned to 0x20, below the 0x1000-byte page, so the loader maps the "
                  "whole image writable and executable",
                  "section \".wxcode\" is both writable and executable (characteristics 0xe0000020)"}));

    pe_bytes::Bytes bytes = pe_bytes::read_file(fixture("faulty_layout"));
    const std::size_t header = pe_bytes::Layout(bytes).section_header(".wxcode");
    for (std::size_t i = 0; i < 8; ++i) bytes.at(header + i) = "\x1b[2J\x07wx"[i];
    TempDir dir;
    const fs::path renamed = dir.path / "faulty_layout.gau";
    pe_bytes::write_file(renamed, bytes);
    const v::Report escaped = validate(options(renamed, 1));
    EXPECT_EQ(messages(result(first_pass(escaped), "file/sections")).at(1),
              std::string("section \"\x1b[2J\x07wx\" is both writable and executable (characteristics 0xe0000020)"));
    const std::string text = text_of(escaped);
    EXPECT_NE(text.find("section \"\\x1b[2J\\x07wx\" is both writable"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// ------------------------------------------------------------------ blocked

// The fixture's records, located in its file bytes.
class FixtureFile {
public:
    explicit FixtureFile(const fs::path& path) : bytes(read_file(path)), image_(panelhost::pe::Image::parse(bytes).value()) {}

    std::size_t offset(std::uint32_t va) const {
        const std::uint32_t rva = va - image_.image_base();
        for (const auto& s : image_.sections())
            if (rva >= s.rva && rva < s.rva + s.raw_size) return s.raw_offset + (rva - s.rva);
        ADD_FAILURE() << "address " << va << " is not in the file";
        return 0;
    }
    std::uint32_t u32(std::uint32_t va) const {
        std::uint32_t x;
        std::memcpy(&x, bytes.data() + offset(va), 4);
        return x;
    }
    void set_u32(std::uint32_t va, std::uint32_t x) { std::memcpy(bytes.data() + offset(va), &x, 4); }

    std::uint32_t linkage() const { return image_.image_base() + image_.find_export("Linkage")->rva; }
    std::uint32_t header() const { return u32(linkage() + offsetof(Linkage, gauges)); }
    std::uint32_t root() const { return u32(u32(header() + offsetof(GaugeHeader, elements))); }
    std::uint32_t mouse_rects() const { return u32(header() + offsetof(GaugeHeader, mouse_rects)); }

    using Linkage = gauge::guest::Linkage;
    using GaugeHeader = gauge::guest::GaugeHeader;
    using Element = gauge::guest::ElementHeader;

    std::vector<std::uint8_t> bytes;

private:
    panelhost::pe::Image image_;
};

// A copy of faulty_none with one change, in a scratch folder under its own name.
fs::path damaged(const TempDir& dir, const std::function<void(FixtureFile&)>& damage) {
    FixtureFile file(fixture("faulty_none"));
    damage(file);
    const fs::path path = dir.path / "faulty_none.gau";
    write_file(path, file.bytes);
    return path;
}

TEST(ValidateFile, DamagedRecordsAreNamedByTheirTest) {
    using F = FixtureFile;
    struct Case {
        const char* what;
        std::function<void(FixtureFile&)> damage;
        const char* test;
    };
    const Case cases[] = {
        {"module id", [](F& f) { f.set_u32(f.linkage() + offsetof(F::Linkage, module_id), 0x14); }, "file/linkage"},
        {"a second gauge", [](F& f) { f.set_u32(f.linkage() + offsetof(F::Linkage, gauges) + 4, f.header()); }, "file/linkage"},
        {"header version 0x800", [](F& f) { f.set_u32(f.header() + offsetof(F::GaugeHeader, header_version), 0x800); },
         "file/gauge-header"},
        {"gauge callback outside the code", [](F& f) { f.set_u32(f.header() + offsetof(F::GaugeHeader, callback), 0x10); },
         "file/gauge-header"},
        {"stored draw flag 0x100", [](F& f) { f.set_u32(f.root() + offsetof(F::Element, draw_flags), 0x183); },
         "file/element-tree"},
        {"unknown element kind", [](F& f) { f.set_u32(f.root() + offsetof(F::Element, kind), 7); }, "file/element-tree"},
        {"child list loops to the root",
         [](F& f) { f.set_u32(f.u32(f.root() + offsetof(F::Element, children)), f.root()); }, "file/element-tree"},
        {"missing bitmap", [](F& f) { f.set_u32(f.root() + offsetof(F::Element, resource_id), 0x999); }, "file/bitmaps"},
        {"unknown mouse-area type", [](F& f) { f.set_u32(f.mouse_rects(), 9); }, "file/mouse-areas"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const v::Report report = validate(options(damaged(dir, c.damage), 1));
        EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::module_failed);
        EXPECT_EQ(result(first_pass(report), c.test).status, Status::fail) << text_of(report);
    }
}

// A test whose prerequisite stopped (the file is no PE image, a record the
// rest is read from is missing or unreadable, the module does not load) is
// blocked by that test: one FAIL for one cause, and no pass for what never
// ran.
TEST(ValidateBlocked, ByTheTestThatStopped) {
    using F = FixtureFile;
    TempDir dir;
    const fs::path not_pe = dir.path / "text.gau";
    write_file(not_pe, {'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'});
    const fs::path no_header = damaged(dir, [](F& f) {
        f.set_u32(f.linkage() + offsetof(F::Linkage, gauges), 0x7fff0000);   // far outside the image
    });
    TempDir other;
    const fs::path renamed_export = damaged(other, [](F& f) {
        const auto at = std::search(f.bytes.begin(), f.bytes.end(), std::begin("Linkage"), std::end("Linkage"));
        ASSERT_NE(at, f.bytes.end());
        *at = 'X';
    });

    struct Case {
        const char* what;
        fs::path module;
        std::vector<std::string> failed;
        std::string blocker;
        std::vector<std::string> blocked;   // every other test passes
    };
    auto from = [](int level) { return suite_ids([&](const v::TestCase& t) { return t.level >= level; }); };
    auto but = [](std::vector<std::string> all, const std::vector<std::string>& drop) {
        std::erase_if(all, [&](const std::string& id) { return std::ranges::find(drop, id) != drop.end(); });
        return all;
    };
    const Case cases[] = {
        {"an unknown import", fixture("faulty_import"), {"life/imports"}, "life/imports", but(from(2), {"life/imports"})},
        {"no PE image", not_pe, {"file/pe-image"}, "file/pe-image", but(from(1), {"file/pe-image"})},
        {"no Linkage export", renamed_export, {"file/exports"}, "file/exports",
         but(from(1), {"file/pe-image", "file/sections", "file/exports", "file/version-resource", "life/imports"})},
        {"an unreadable gauge header", no_header, {"file/gauge-header"}, "file/gauge-header",
         but(from(1), {"file/pe-image", "file/sections", "file/exports", "file/linkage", "file/import-table",
                       "file/gauge-header", "file/version-resource", "life/imports", "life/entry-point"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const v::Report report = validate(options(c.module));
        const v::PassReport& pass = first_pass(report);
        EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::module_failed);
        EXPECT_EQ(ids_with(pass, Status::fail), c.failed) << text_of(report);
        EXPECT_EQ(ids_with(pass, Status::blocked), c.blocked) << text_of(report);
        const std::string reason = result(pass, c.failed[0]).findings.at(0).message;
        for (const std::string& id : c.blocked) {
            EXPECT_EQ(result(pass, id).blocked_by, c.blocker) << id;
            EXPECT_EQ(result(pass, id).reason, reason) << id;
            EXPECT_TRUE(result(pass, id).findings.empty()) << id;
        }
        EXPECT_EQ(report.counts().passed + report.counts().failed + report.counts().blocked,
                  static_cast<int>(v::all_tests().size()));
    }
}

// Selected alone, a blocked test says what blocked it, though that test is
// not reported; the module has failed.
TEST(ValidateBlocked, SelectedAloneItNamesItsUnreportedBlocker) {
    v::Options o = options(fixture("faulty_import"));
    o.only = {"life/references"};
    const v::Report report = validate(o);
    const v::PassReport& pass = first_pass(report);
    ASSERT_EQ(ids(pass), std::vector<std::string>{"life/references"});
    EXPECT_EQ(pass.tests[0].status, Status::blocked);
    EXPECT_EQ(pass.tests[0].blocked_by, "life/imports");
    EXPECT_EQ(pass.tests[0].reason,
              "KERNEL32.dll!Sleep is imported, but the host provides only LoadLibraryA, GetModuleHandleA, "
              "GetProcAddress and FreeLibrary of KERNEL32");
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::module_failed);
    const std::string text = text_of(report);
    EXPECT_NE(text.find("blocked by life/imports: KERNEL32.dll!Sleep is imported"), std::string::npos) << text;
}

// A gauge that reads no token leaves the value tests nothing to set.
TEST(ValidateSkipped, ValueTestsWhenTheGaugeReadsNoToken) {
    TempDir dir;
    const fs::path module = damaged(dir, [](FixtureFile& f) {
        // The one module variable's token, 566, stands once in the file.
        const std::uint8_t token[] = {0x36, 0x02, 0x00, 0x00};
        const auto at = std::search(f.bytes.begin(), f.bytes.end(), std::begin(token), std::end(token));
        ASSERT_NE(at, f.bytes.end());
        ASSERT_EQ(std::search(at + 1, f.bytes.end(), std::begin(token), std::end(token)), f.bytes.end());
        std::fill(at, at + 4, 0);
    });
    const v::Report report = validate(options(module));
    const v::PassReport& pass = first_pass(report);
    EXPECT_EQ(ids_with(pass, Status::skip),
              suite_ids([](const v::TestCase& t) { return t.group == "values" || t.group == "failures"; }));
    EXPECT_EQ(result(pass, "values/edge-values").reason, "the gauge reads no token");
    EXPECT_EQ(report.counts().failed, 0) << text_of(report);
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::ok);
}

// ------------------------------------------------------------------ selection

TEST(ValidateSelection, PatternsSelectTheTestsReportedAndPrerequisitesRunUnreported) {
    struct Case {
        std::vector<std::string> only, skip;
        int level;
        std::vector<std::string> expected;
    };
    const auto group = [](const char* g) { return suite_ids([&](const v::TestCase& t) { return t.group == g; }); };
    const Case cases[] = {
        {{"life/*"}, {}, 5, group("life")},
        {{"*/references"}, {}, 5, {"life/references", "fuzz/references"}},
        {{}, {"fuzz/*", "endurance/*", "failures/*"}, 5,
         suite_ids([](const v::TestCase& t) { return t.level <= 3 && t.group != "failures"; })},
        {{"values/*"}, {"values/determinism"}, 5, {"values/edge-values", "values/draw-flags"}},
        {{"*"}, {}, 1, group("file")},
        {{"file/b*", "life/hooks"}, {}, 2, {"file/bitmaps", "life/hooks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.only) + " skip " + ::testing::PrintToString(c.skip));
        v::Options o = options(fixture("faulty_none"), c.level);
        o.only = c.only;
        o.skip = c.skip;
        const v::Report report = validate(o);
        EXPECT_EQ(ids(first_pass(report)), c.expected);
        EXPECT_EQ(ids_with(first_pass(report), Status::pass), c.expected) << text_of(report);

        auto listed = v::list(o);
        ASSERT_TRUE(listed);
        std::vector<std::string> listed_ids;
        for (const v::ListedTest& t : *listed) listed_ids.push_back(t.id);
        EXPECT_EQ(listed_ids, c.expected);
    }
}

// What --only runs on must stand before it in the suite, so that one pass in
// order runs every prerequisite first; and the list says what each needs.
TEST(ValidateSelection, PrerequisitesStandEarlierInTheSuite) {
    std::vector<std::string> seen;
    for (const v::TestCase& t : v::all_tests()) {
        for (const std::string& p : t.prerequisites) EXPECT_NE(std::ranges::find(seen, p), seen.end()) << t.id << " needs " << p;
        EXPECT_EQ(std::ranges::find(seen, t.id), seen.end()) << t.id << " twice";
        seen.push_back(t.id);
    }
    v::Options o;
    o.only = {"life/hooks"};
    auto listed = v::list(o);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).prerequisites, (std::vector<std::string>{"life/entry-point", "file/element-tree"}));
}

// ------------------------------------------------------------------ report

TEST(ValidateReport, SeedReplaysByteForByte) {
    const v::Report first = validate(options(fixture("faulty_leak"), 4, 42));
    const v::Report again = validate(options(fixture("faulty_leak"), 4, 42));
    EXPECT_EQ(text_of(first), text_of(again));
    EXPECT_EQ(first_pass(first).seed, 42u);
    EXPECT_NE(text_of(first).find("seed 42 (replay with --seed 42)\n"), std::string::npos);
}

// The guest machine is deterministic: a module that reads the time-stamp
// counter and the CPU identity gives the same report for the same seed,
// byte for byte. The validator writes no temporary files.
TEST(ValidateReport, ClockReadingModuleReplaysAndNothingIsWrittenToDisk) {
    TempDir tmp;
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", tmp.path.c_str(), 1);
    const v::Report first = validate(options(fixture("hostile_clock"), v::kMaxLevel, 99));
    const v::Report again = validate(options(fixture("hostile_clock"), v::kMaxLevel, 99));
    if (before) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_EQ(text_of(first), text_of(again));
    EXPECT_EQ(v::exit_code(first), panelhost::ExitCode::ok) << text_of(first);
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST(ValidateReport, UnseededRunReportsASeedThatReplaysIt) {
    v::Options o = options(fixture("faulty_none"), 4);
    o.seed.reset();
    const v::Report run = validate(o);
    const v::Report replay = validate(options(fixture("faulty_none"), 4, first_pass(run).seed));
    EXPECT_EQ(text_of(run), text_of(replay));
}

// Each pass runs with the next seed; a pass that gives the same results as
// the first is one line of text, one that differs (a fault found by the
// random steps names its seed) is shown in full.
TEST(ValidateReport, RepeatShowsOnlyPassesThatDiffer) {
    v::Options same = options(fixture("faulty_none"), 1, 7);
    same.repeat = 3;
    const v::Report quiet = validate(same);
    ASSERT_EQ(quiet.modules.at(0).passes.size(), 3u);
    EXPECT_EQ(quiet.modules[0].passes[2].seed, 9u);
    EXPECT_EQ(quiet.counts().passed, 3 * static_cast<int>(suite_ids([](const v::TestCase& t) { return t.level == 1; }).size()));
    const std::string text = text_of(quiet);
    EXPECT_NE(text.find("pass 2 of 3\nseed 8 (replay with --seed 8): the same results as pass 1\npass 3 of 3\n"
                        "seed 9 (replay with --seed 9): the same results as pass 1\n"),
              std::string::npos) << text;

    v::Options differing = options(fixture("faulty_stack"), 5, 7);
    differing.only = {"fuzz/random-steps"};
    differing.repeat = 2;
    const v::Report loud = validate(differing);
    EXPECT_EQ(loud.counts().failed, 2);
    const std::string full = text_of(loud);
    EXPECT_NE(full.find("pass 2 of 2\nseed 8 (replay with --seed 8)\nlevel 4: fuzz\n  FAIL     fuzz/random-steps"),
              std::string::npos) << full;
    EXPECT_NE(full.find("reproduce: panelhost validate " + fixture("faulty_stack").string() +
                        " --only fuzz/random-steps --seed 8; debug: add --gdb 0\n"),
              std::string::npos) << full;
}

// Several modules: each reported, the exit code the worst of them; a file
// that cannot be read is reported in its place and does not stop the rest.
TEST(ValidateReport, SeveralModulesTheWorstDecides) {
    TempDir empty;
    v::Options o = options(fixture("faulty_none"), 2);
    o.modules = {fixture("faulty_none"), fixture("faulty_leak")};
    const v::Report failed = validate(o);
    ASSERT_EQ(failed.modules.size(), 2u);
    EXPECT_EQ(v::exit_code(failed.modules[0]), panelhost::ExitCode::ok);
    EXPECT_EQ(v::exit_code(failed.modules[1]), panelhost::ExitCode::module_failed);
    EXPECT_EQ(v::exit_code(failed), panelhost::ExitCode::module_failed);

    o.modules.push_back(empty.path / "missing.gau");
    const v::Report unreadable = validate(o);
    ASSERT_EQ(unreadable.modules.size(), 3u);
    EXPECT_EQ(unreadable.modules[2].error, "cannot read the module (No such file or directory)");
    EXPECT_TRUE(unreadable.modules[2].passes.empty());
    EXPECT_EQ(unreadable.counts(), failed.counts());
    EXPECT_EQ(v::exit_code(unreadable), panelhost::ExitCode::could_not_run);
}

TEST(ValidateReport, ValidatorThatCannotRunSaysWhy) {
    TempDir empty;
    auto with = [](std::function<void(v::Options&)> change) {
        v::Options o = options(fixture("faulty_none"), 2);
        change(o);
        return o;
    };
    struct Case {
        const char* what;
        v::Options options;
        const char* says;
    };
    const Case cases[] = {
        {"level 0", with([](v::Options& o) { o.level = 0; }), "--level must be 1 to 5, not 0"},
        {"level 6", with([](v::Options& o) { o.level = 6; }), "--level must be 1 to 5, not 6"},
        {"repeat 0", with([](v::Options& o) { o.repeat = 0; }), "--repeat must be at least 1, not 0"},
        {"no module", with([](v::Options& o) { o.modules.clear(); }), "no module file given"},
        {"a pattern matching nothing", with([](v::Options& o) { o.only = {"life/refs"}; }),
         "--only life/refs: matches no test (--list shows them)"},
        {"a skip matching nothing", with([](v::Options& o) { o.skip = {"x*"}; }), "--skip x*: matches no test (--list shows them)"},
        {"nothing left", with([](v::Options& o) { o.only = {"values/*"}; }), "no test selected at level 2 and below"},
        {"seeds past the largest", with([](v::Options& o) { o.seed = ~std::uint64_t{0}; o.repeat = 2; }),
         "--seed 18446744073709551615 with --repeat 2 runs past the largest seed, 18446744073709551615"},
        {"library folder without GaugeSound.dll", with([&](v::Options& o) { o.library_dir = empty.path; }),
         "holds no GaugeSound.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto report = v::run(c.options);
        ASSERT_FALSE(report);
        EXPECT_NE(report.error().message.find(c.says), std::string::npos) << report.error().message;
    }
    // The largest seed itself is fine.
    EXPECT_TRUE(v::run(with([](v::Options& o) { o.level = 1; o.seed = ~std::uint64_t{0}; })));
}

// ------------------------------------------------------------------ stand-ins

TEST(SoundLibraryStandIn, LoadsAndExportsExactlyTheEntriesAskedFor) {
    TempDir dir;
    write_file(dir.path / "GaugeSound.dll", v::make_sound_library({"TerminateSounds", "GaugePlaySound"}));
    auto host = panelhost::panel::Host::create({.library_dir = dir.path}).value();
    const std::uint32_t handle = host->load_library("GaugeSound");
    ASSERT_NE(handle, 0u);
    auto& modules = host->modules();
    EXPECT_NE(modules.proc_address(handle, "TerminateSounds"), 0u);
    EXPECT_NE(modules.proc_address(handle, "GaugePlaySound"), 0u);
    EXPECT_EQ(modules.proc_address(handle, "GaugeStopSound"), 0u);
    EXPECT_EQ(modules.ref_count("GaugeSound"), 1u);
    EXPECT_TRUE(host->free_library(handle));
    EXPECT_FALSE(modules.is_loaded("GaugeSound"));
}

}  // namespace
