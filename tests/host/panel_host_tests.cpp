// The gauge session on the test gauge: one whole life with its trace in
// order, and the separately callable steps the frame and gauge tests use.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/hex.h"
#include "fixtures.h"
#include "panel/host.h"
#include "panel/script.h"

using namespace panelhost;

namespace {

// Each test builds its own host through start and records every traced event in one sink. ready
// then runs the steps that run_life performs by itself, so a test can call single steps such as
// sends, refreshes and callbacks directly.
class SessionTest : public ::testing::Test {
protected:
    // library_dir always replaces whatever the passed options held. An ASSERT inside this void
    // helper returns only from start, so module stays null when loading fails and the calling test
    // has to check it.
    void start(const std::filesystem::path& library_dir, panel::HostOptions o = {}) {
        o.library_dir = library_dir;
        auto h = panel::Host::create(std::move(o));
        ASSERT_TRUE(h) << h.error().message;
        host = std::move(*h);
        host->trace().attach(&events);
        auto m = host->load_module(fixtures::test_gauge());
        ASSERT_TRUE(m) << m.error().message;
        module = *m;
    }
    // The order is needed: the import table is written before module_init, and an instance is
    // added only after both. It returns nullptr when add_instance fails, so a caller can stop with
    // ASSERT_NE.
    panel::GaugeInstance* ready() {
        EXPECT_TRUE(host->write_import_table(*module));
        EXPECT_TRUE(host->module_init(*module));
        auto g = host->add_instance(*module);
        EXPECT_TRUE(g) << g.error().message;
        return g ? *g : nullptr;
    }
    // Reads the value field of the i-th ModuleVar in the gauge's TestVars export. The address is
    // the export's address, plus i whole records, plus the field's offset; the result of
    // read_double is dereferenced without a check.
    double test_var(int i) {
        return *host->read_double(host->export_address(*module, "TestVars") + sizeof(gauge::guest::ModuleVar) * i +
                                  offsetof(gauge::guest::ModuleVar, value));
    }
    // Each event as a short line: the fields that tell events apart.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : events.records) {
            const trace::Event& e = record.event;
            std::string s(trace::event_name(e));
            // A variant holds exactly one alternative, so at most one of these branches adds
            // anything to a given line.
            if (auto* l = std::get_if<trace::Library>(&e)) s += " " + std::string(trace::to_string(l->action)) + " " + l->name.bytes;
            if (auto* c = std::get_if<trace::Syscall>(&e)) {
                s += " " + std::string(trace::to_string(c->call));
                // A syscall shows its string argument when it has one; otherwise it shows its
                // handle as 8 hex digits, as FreeLibrary does.
                if (c->name) s += " " + c->name->bytes;
                else if (c->handle) s += " " + hex(c->handle->value, 8);
            }
            if (auto* v = std::get_if<trace::Service>(&e)) s += " " + std::to_string(v->code);
            if (auto* p = std::get_if<trace::PanelService>(&e)) s += " " + std::to_string(p->token);
            if (auto* r = std::get_if<trace::Refresh>(&e)) s += " " + std::to_string(r->element);
            if (auto* c = std::get_if<trace::Callback>(&e)) s += " " + std::to_string(c->element);
            if (auto* h = std::get_if<trace::Hook>(&e)) s += " " + std::string(trace::to_string(h->name));
            if (auto* n = std::get_if<trace::Entry>(&e)) s += " " + n->name.bytes;
            if (auto* c = std::get_if<trace::Cycle>(&e)) s += " " + std::to_string(c->number);
            out.push_back(s);
        }
        return out;
    }

    std::unique_ptr<panel::Host> host;
    trace::MemorySink events;
    panel::GaugeModule* module = nullptr;
};

TEST_F(SessionTest, OneWholeLifeTracedInOrder) {
    start(fixtures::sound_dir());
    // Watching this export makes each call of TerminateSounds appear in the trace as an "entry"
    // event.
    host->watch_export("GaugeSound", "TerminateSounds");
    // Tokens 100 and 101 feed the sources of elements 1 and 3, and token 300 feeds a module
    // variable; the results asserted below follow from these values.
    host->tokens().set(100, 10.0);
    host->tokens().set(101, 1.0);
    host->tokens().set(300, 5.0);
    auto tree = host->run_life(*module, 1);
    ASSERT_TRUE(tree) << tree.error().message;

    // The library events of a load or free come before the syscall that caused them, so a syscall
    // is traced when it returns. The handle printed for FreeLibrary is taken from the last traced
    // syscall, because its value is only known at run time.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "library load TestGauge.gau",
                           "library attach TestGauge.gau",
                           "import_table",
                           "hook module_init",
                           "service 4",
                           "library load GaugeSound.dll",
                           "library attach GaugeSound.dll",
                           "syscall LoadLibraryA GaugeSound",
                           "syscall GetProcAddress TerminateSounds",
                           "cycle 1",
                           "service 6",
                           "syscall GetModuleHandleA GaugeSound",
                           "syscall GetProcAddress TerminateSounds",
                           "panel_service 300",
                           "panel_service 301",
                           "refresh 1",
                           "refresh 3",
                           "callback 1",
                           "callback 3",
                           "service 10",
                           "service 12",
                           "syscall GetModuleHandleA GaugeSound",
                           "syscall GetProcAddress TerminateSounds",
                           "entry TerminateSounds",
                           "library detach GaugeSound.dll",
                           "library unload GaugeSound.dll",
                           "syscall FreeLibrary " + hex(events.all<trace::Syscall>().back().handle->value, 8),
                           "hook module_deinit",
                           "library detach TestGauge.gau",
                           "library unload TestGauge.gau",
                       }));
    // Sequence numbers start at 0 and rise by one over every record, whatever its kind.
    for (std::size_t i = 0; i < events.records.size(); ++i) EXPECT_EQ(events.records[i].seq, i);

    // The tree after the cycle: drawing order, results, draw flags.
    ASSERT_EQ(tree->elements.size(), 4u);
    // Drawing order is depth-first: element 2 (0x1300) is the child of element 1 and comes before
    // element 3, even though the root's children are 1 and 3.
    const auto& e = tree->elements;
    EXPECT_EQ(e[0].resource_id, 0x100u);
    EXPECT_EQ(e[1].resource_id, 0x1100u);
    EXPECT_EQ(e[2].resource_id, 0x1300u);
    EXPECT_EQ(e[3].resource_id, 0x1200u);
    EXPECT_EQ(e[0].children, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(e[2].parent, 1u);
    // 15 = 10 from token 100 plus 5 from token 300.
    EXPECT_EQ(e[1].last_result, 15.0);   // its source 10 plus module variable 300
    EXPECT_EQ(e[3].last_result, 1.0);
    // The static root element produces no result, so the optional is empty rather than 0.
    EXPECT_FALSE(e[0].last_result);
    EXPECT_EQ(e[0].draw_flags, 0x83u);
    EXPECT_EQ(e[1].draw_flags, 0x87u);
    EXPECT_EQ(e[3].draw_flags, 0x87u);
    ASSERT_EQ(e[1].table.size(), 2u);
    EXPECT_EQ(e[1].table[1].value, 100.0);
    EXPECT_EQ(e[1].pivot.x, 1);
    EXPECT_EQ(e[3].switch_mode, 3u);
    EXPECT_EQ(e[3].picture_count, 2u);
    // After run_life both the gauge module and the library it loaded are gone.
    EXPECT_FALSE(host->modules().is_loaded("GaugeSound"));
    EXPECT_FALSE(host->modules().is_loaded("TestGauge.gau"));
}

TEST_F(SessionTest, StepsCanRunInAnyOrder) {
    start(fixtures::sound_dir());
    auto* g = ready();
    ASSERT_NE(g, nullptr);
    host->tokens().set(100, 7.0);
    // Token 101, which feeds the lamp, is set to NaN to show how a value that is not a number is
    // judged.
    host->tokens().set(101, std::nan(""));
    // A callback before any refresh reads what the record holds.
    auto before = host->call_update(*g, 1);
    ASSERT_TRUE(before) << before.error().message;
    // The record starts at 0, and the callback returns it unchanged because no refresh has copied
    // token 100 into it yet.
    EXPECT_EQ(**before, 0.0);
    ASSERT_TRUE(host->refresh_source(*g, 1));
    auto r = host->call_update(*g, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 7.0);
    // refresh_sources refreshes every element, including element 3, which refresh_source(1) left
    // untouched.
    ASSERT_TRUE(host->refresh_sources(*g));
    auto lamp = host->call_update(*g, 3);
    ASSERT_TRUE(lamp);
    EXPECT_EQ(**lamp, 0.0);   // NaN is not above 0: hidden, picture 0
    auto tree = host->elements(*g);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->elements[3].hidden());
    EXPECT_TRUE(std::isnan(tree->elements[3].source_value));
    // Static elements have no callback.
    auto none = host->call_update(*g, 0);
    ASSERT_TRUE(none);
    // The call succeeds but returns an empty optional; it is not an error.
    EXPECT_FALSE(*none);
}

TEST_F(SessionTest, ModuleVariablesFollowTokensSetBetweenCycles) {
    start(fixtures::sound_dir());
    auto* g = ready();
    // Service 4 is sent once before the loop; each update_cycle then copies tokens 300 and 301
    // into TestVars 0 and 1.
    ASSERT_TRUE(host->send(*g, 4));
    // Infinity and its negation are included, and exact equality holds for them as well.
    for (double v : {1.0, -2.5, std::numeric_limits<double>::infinity()}) {
        host->tokens().set(300, v);
        host->tokens().set(301, -v);
        ASSERT_TRUE(host->update_cycle(*g));
        EXPECT_EQ(test_var(0), v);
        EXPECT_EQ(test_var(1), -v);
    }
}

TEST_F(SessionTest, ReinitialisationAfterKillAndSeveralInstances) {
    start(fixtures::sound_dir());
    auto* a = ready();
    auto b = host->add_instance(*module);
    ASSERT_TRUE(b);
    ASSERT_TRUE(host->send(*a, 4));
    // Instance a's service 4 loads the library and takes one reference.
    EXPECT_EQ(host->modules().ref_count("GaugeSound"), 1u);
    ASSERT_TRUE(host->send(**b, 4));   // the handle is set: no new reference
    EXPECT_EQ(host->modules().ref_count("GaugeSound"), 1u);
    // A single service 12 from instance a unloads the library even though instance b is still
    // alive, because only one reference was ever held.
    ASSERT_TRUE(host->send(*a, 12));
    EXPECT_FALSE(host->modules().is_loaded("GaugeSound"));
    ASSERT_TRUE(host->update_cycle(**b));   // looks up, finds nothing, loads again
    EXPECT_EQ(host->modules().ref_count("GaugeSound"), 1u);
    // Codes other than 4 and 12, including 0xFFFFFFFF, leave the reference count unchanged.
    for (std::uint32_t code : {0u, 5u, 10u, 13u, 0xFFFFFFFFu}) ASSERT_TRUE(host->send(**b, code));
    EXPECT_EQ(host->modules().ref_count("GaugeSound"), 1u);
    ASSERT_TRUE(host->send(**b, 12));
    EXPECT_FALSE(host->modules().is_loaded("GaugeSound"));
    ASSERT_TRUE(host->unload_module(*module));
    // A send to an instance of a module that has been unloaded returns an error.
    EXPECT_FALSE(host->send(*a, 6));   // the module is gone
}

TEST_F(SessionTest, LibraryWithoutTerminateSoundsIsStillReleased) {
    // This folder's GaugeSound has no TerminateSounds export, so the watch traces no entry; the
    // free on service 12 still happens.
    start(fixtures::sound_noterm_dir());
    host->watch_export("GaugeSound", "TerminateSounds");
    auto* g = ready();
    ASSERT_TRUE(host->send(*g, 4));
    ASSERT_TRUE(host->update_cycle(*g));
    ASSERT_TRUE(host->send(*g, 12));
    EXPECT_FALSE(host->modules().is_loaded("GaugeSound"));
    EXPECT_TRUE(events.all<trace::Entry>().empty());
}

TEST_F(SessionTest, UnknownPanelServiceIsAnErrorNamingTheEntry) {
    start(fixtures::sound_dir());
    auto* g = ready();
    ASSERT_NE(g, nullptr);
    // Point entry 40 of the table at entry 12's stub: the gauge's pre-update
    // now calls an entry the host does not provide.
    std::uint32_t table = host->panel_services();
    // The table holds 4-byte entries. Slot 12's stub address is copied into slot 40, so a call
    // through slot 40 reaches the stub for 12.
    std::uint32_t twelve = *host->read_u32(table + 4 * 12);
    ASSERT_TRUE(host->machine().write_as(table + 4 * 40, twelve));
    auto r = host->update_cycle(*g);
    ASSERT_FALSE(r);
    // The error names entry 12, not slot 40, because the stub reports the entry it was built for.
    EXPECT_NE(r.error().message.find("panel-service entry 12"), std::string::npos) << r.error().message;
    auto errors = events.all<trace::UnknownPanelService>();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().entry, 12u);
    ASSERT_FALSE(events.all<trace::FaultEvent>().empty());
    // The unknown entry stops the guest with a host_stop fault, and the error returned to the
    // caller carries that fault.
    EXPECT_EQ(events.all<trace::FaultEvent>().back().fault.kind, emu::FaultKind::host_stop);
    ASSERT_TRUE(r.error().fault);
    EXPECT_EQ(r.error().kind, ErrorKind::fault);
}

TEST_F(SessionTest, GaugeViewReadsHeaderAndTooltip) {
    start(fixtures::sound_dir());
    ASSERT_EQ(module->gauges().size(), 1u);
    auto v = host->gauge_view(module->gauges()[0]);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->name, "TestGauge");
    // The header version is decimal 800, while the linkage record's version is hex 0x800; both are
    // asserted as they are.
    EXPECT_EQ(v->header.header_version, 800u);
    EXPECT_EQ(v->mouse_rects.size(), 4u);
    EXPECT_EQ(v->tooltip(), "Test Gauge");
    EXPECT_EQ(module->linkage_record().version, 0x800u);
}

}  // namespace

namespace {

TEST_F(SessionTest, WriteCheckReportsGuestWritesOutsideTheAllowedRegions) {
    start(fixtures::sound_dir());
    // Write checking is turned on before ready, so writes during init and instance creation are
    // checked too.
    host->check_writes(true);
    auto* g = ready();
    ASSERT_TRUE(host->send(*g, 4));
    ASSERT_TRUE(host->update_cycle(*g));   // stack and the modules' own data only
    EXPECT_TRUE(events.all<trace::WriteOutside>().empty());

    // mov dword [panel-services table], 1; ret
    std::uint32_t table = host->panel_services();
    std::vector<std::uint8_t> code = {0xC7, 0x05};
    // Appends the table's address one byte at a time, lowest byte first, as a 32-bit displacement
    // is encoded in x86 code.
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(table >> (8 * i)));
    code.insert(code.end(), {1, 0, 0, 0, 0xC3});
    // A page at 0x00400000 is mapped readable, writable and executable so the hand-written code
    // can be placed and run there; it is called without arguments.
    ASSERT_TRUE(host->machine().map(0x00400000, 0x1000, emu::kRead | emu::kWrite | emu::kExec, "scratch code"));
    ASSERT_TRUE(host->machine().write(0x00400000, code));
    ASSERT_TRUE(host->machine().call({.name = "scribbler", .address = 0x00400000}));
    auto outside = events.all<trace::WriteOutside>();
    ASSERT_EQ(outside.size(), 1u);
    // Exactly one write is reported: at the table's address, in the region named "host data".
    EXPECT_EQ(outside[0].address.value, table);
    EXPECT_EQ(outside[0].region.bytes, "host data");
}

// A script is read once into typed steps; a step, an argument or a count
// that cannot work is refused as it is read, naming its line, and a count
// is bounded as `run --cycles` is.
TEST(Script, StepsAreReadOnceIntoTypedValues) {
    auto steps = panel::parse_script("set 752=-2.5\nsend -1 @1\ncycle\ncycle 0x10\n  # a comment\nrefresh 3\nload GaugeSound\n");
    ASSERT_TRUE(steps) << steps.error().message;
    ASSERT_EQ(steps->size(), 6u);
    const auto& set = std::get<panel::step::Set>((*steps)[0].action);
    EXPECT_EQ(set.token, 752u);
    EXPECT_EQ(set.value, -2.5);
    EXPECT_EQ(std::get<panel::step::Send>((*steps)[1].action).code, 0xFFFFFFFFu);
    EXPECT_EQ((*steps)[1].instance, 1);
    EXPECT_EQ(std::get<panel::step::Cycle>((*steps)[2].action).count, 1u);
    EXPECT_EQ(std::get<panel::step::Cycle>((*steps)[3].action).count, 16u);
    EXPECT_EQ(std::get<panel::step::Refresh>((*steps)[4].action).element, 3u);
    EXPECT_EQ((*steps)[4].line, 6);
    EXPECT_EQ(std::get<panel::step::Load>((*steps)[5].action).library, "GaugeSound");
    EXPECT_EQ(panel::step_name((*steps)[5].action), "load");

    const struct {
        const char* script;
        const char* says;
    } refused[] = {
        {"imports\nsned 4\n", "line 2: unknown step \"sned\""},
        {"cycle 4294967295\n", "line 1: cycle count 4294967295 is out of range: expected 0 to 1000000"},
        {"cycle 1000001\n", "line 1: cycle count 1000001 is out of range"},
        {"\ncycle -1\n", "line 2: cycle count -1 is out of range"},
        {"callback\n", "line 1: wrong number of arguments for \"callback\""},
        {"refresh x\n", "line 1: \"x\" is not a number"},
        {"set 752\n", "line 1: bad assignment"},
        {"send 4 @x\n", "line 1: \"x\" is not a number"},
    };
    for (const auto& c : refused) {
        auto r = panel::parse_script(c.script);
        ASSERT_FALSE(r) << c.script;
        EXPECT_EQ(r.error().kind, ErrorKind::usage) << c.script;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
    // Both ends of the cycle range, 1000000 and 0, are accepted.
    EXPECT_TRUE(panel::parse_script("cycle 1000000\ncycle 0\n"));
}

}  // namespace
