// The trace's JSON Schema (host/trace/trace.schema.json) held to the structs
// of host/trace/events.h and their one encoder: the schema names exactly the
// events the encoder writes, each in its category and with the fields its
// struct lists (kFields), which are the fields the encoder writes; an instance of every event, and real traces of the shipped modules
// and of every fixture (the hostile ones included), are valid against it
// under a real JSON Schema validator, Debian's python3-jsonschema
// (validate_trace.py), which refuses what the schema does not allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "support/command.h"
#include "panel/host.h"
#include "trace/trace.h"

using namespace panelhost;
namespace fs = std::filesystem;

namespace {

nlohmann::json schema() {
    std::ifstream in(TRACE_SCHEMA);
    return nlohmann::json::parse(in);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// validate_trace.py over the files: exit code, and one line per fault
// (FILE:LINE: what).
support::CommandOutput validate(const std::vector<fs::path>& files) {
    std::string cmd = quoted(PYTHON3) + " " + quoted(TRACE_VALIDATOR) + " " + quoted(TRACE_SCHEMA);
    for (const auto& f : files) cmd += " " + quoted(f.string());
    return support::run_command(cmd + " 2>&1");
}

fs::path write_lines(const fs::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
    return file;
}

// Module text that must be escaped: a terminal escape and bytes that are
// not UTF-8.
const trace::Text kHostile{"\x1b[31mEVIL\xff"};

// Every event twice: as lean as it can be (optional fields absent), then
// with every optional field present and module text that must be escaped.
std::vector<trace::Event> samples() {
    using namespace trace;
    emu::Fault fault{.kind = emu::FaultKind::write_protected, .function = kHostile.bytes, .entry = 0x61001000,
                     .pc = 0x61001010, .address = 0x61002000, .detail = kHostile.bytes,
                     .instruction = kHostile.bytes,
                     .registers = emu::Registers{.eax = 0x61002000, .eip = 0x61001010, .eflags = 0x202},
                     .at = {.module = kHostile.bytes, .rva = 0x1010, .section = ".text", .symbol = kHostile.bytes,
                            .symbol_offset = 0x10},
                     .target = {.region = kHostile.bytes},
                     .source = emu::SourceLine{.function = kHostile.bytes, .file = kHostile.bytes, .line = 42}};
    emu::Fault lean{.kind = emu::FaultKind::budget_exceeded, .function = "GaugeCallback", .entry = 0x61001000,
                    .pc = 0x60000000, .at = {.region = "unmapped"}};
    return {
        Cycle{.instance = 0, .number = 1},
        Cycle{.instance = 0, .number = 2, .time = 12.5},
        Service{.instance = 1, .code = 6, .name = ServiceName::pre_update},
        Service{.instance = 0, .code = 0xFFFFFFFF, .name = ServiceName::other},
        Refresh{.instance = 0, .element = 1, .token = 752, .value = 28.0},
        Refresh{.instance = 0, .element = 2, .token = 364, .value = std::numeric_limits<double>::quiet_NaN()},
        Callback{.instance = 0, .element = 1, .address = {0x6100108c}, .result = -0.0},
        Callback{.instance = 0, .element = 1, .address = {0x6100108c}, .result = -INFINITY, .flags = Flags{0x87},
                 .instructions = 120},
        Hook{.name = HookName::module_init, .module = {"QV_VornVA.gau"}, .address = {0}},
        Hook{.name = HookName::module_deinit, .module = kHostile, .address = {0x61001084}, .instructions = 7},
        ImportTableWritten{.module = {"QV_VornVA.gau"}, .address = {0x61002040}},
        ImportTableWritten{.module = kHostile, .address = {0x61002040}, .panels = Address{0x20000}},
        Syscall{.call = SystemCall::free_library, .caller = {0x6100113f}, .handle = Address{0x70000000},
                .result = std::uint32_t{1}},
        Syscall{.call = SystemCall::get_proc_address, .caller = {0x6100113f}, .caller_module = kHostile,
                .handle = Address{0x70000000}, .name = kHostile, .result = Address{0}},
        Syscall{.call = SystemCall::get_proc_address, .caller = {0x6100113f}, .handle = Address{0x70000000},
                .ordinal = 3u, .result = Address{0x70001000}},
        Syscall{.call = SystemCall::load_library, .caller = {0x0002000c}, .pointer = Address{0x00001234},
                .result = Address{0}},
        Library{.action = LibraryAction::reference, .name = {"GaugeSound.dll"}, .base = {0x70000000}, .refs = 2},
        Library{.action = LibraryAction::attach, .name = kHostile, .base = {0x70000000}, .refs = 1,
                .result = std::optional<std::optional<std::uint32_t>>(std::in_place, 1u), .relocated = true,
                .instructions = 40},
        Library{.action = LibraryAction::detach, .name = {"x.dll"}, .base = {0x70000000}, .refs = 0,
                .result = std::optional<std::optional<std::uint32_t>>(std::in_place)},
        PanelService{.entry = 40, .var = {0x610021b0}, .token = 566, .value = 1.0},
        Entry{.library = {"GaugeSound.dll"}, .name = {"TerminateSounds"}},
        Entry{.library = kHostile, .name = kHostile},
        WriteOutside{.pc = {0x61001010}, .address = {0x00020000}, .size = 4, .region = {"host data"}},
        WriteOutside{.pc = {0x61001010}, .address = {0x61002040}, .size = 4, .region = kHostile},
        FaultEvent{lean},
        FaultEvent{fault},
        UnsupportedImport{.module = {"a.gau"}, .dll = {"KERNEL32.dll"}, .name = {"#5"}},
        UnsupportedImport{.module = kHostile, .dll = kHostile, .name = kHostile},
        CallRefused{.call = SystemCall::load_library, .name = {"../x"}, .reason = {"the name holds a path separator"}},
        CallRefused{.call = SystemCall::get_module_handle, .name = kHostile, .reason = kHostile},
        UnloadedHandle{.call = SystemCall::get_proc_address, .handle = {0x70000000}},
        SelfFree{.name = {"a.gau"}, .handle = {0x61000000}},
        SelfFree{.name = kHostile, .handle = {0x61000000}},
        UnknownPanelService{.entry = 12, .caller = {0x61001050}},
        UnknownPanelService{.entry = 0xFFFFFFFF, .caller = {0x61001050}, .caller_module = kHostile},
        Pointer{.instance = 0, .action = PointerAction::wheel_up, .x = -16384, .y = 16384},
        Pointer{.instance = 1, .action = PointerAction::leave, .x = 40, .y = 54, .area = 3},
        ClickHandler{.instance = 0, .area = 3, .address = {0x62001084}, .rva = 0x1084, .result = 0},
        ClickHandler{.instance = 0, .area = 3, .address = {0x62001084}, .rva = 0x1084, .symbol = kHostile,
                     .result = -2147483647 - 1, .instructions = 35},
        EventPosted{.instance = 0, .area = 2, .id = 0xFFFFFFFF},
        EventPosted{.instance = 0, .area = 2, .id = 0x11000, .name = "switch_flipped", .token = 901, .before = -0.0,
                    .after = std::numeric_limits<double>::quiet_NaN()},
        FailureSwitched{.key = 17, .on = true, .source = FailureSource::page},
        FailureSwitched{.key = 0xFFFFFFFF, .on = false, .source = FailureSource::reload},
    };
}

// The schema's event definitions: name -> definition.
std::map<std::string, nlohmann::json> event_definitions(const nlohmann::json& s) {
    std::map<std::string, nlohmann::json> defs;
    for (const auto& name : s["properties"]["event"]["enum"])
        if (name != "trace") defs[name] = s["$defs"][name.get<std::string>()];
    return defs;
}

TEST(TraceSchema, NamesEveryEventInItsCategoryWithTheFieldsTheEncoderWrites) {
    const auto s = schema();
    const auto defs = event_definitions(s);
    EXPECT_EQ(s["$defs"]["header"]["properties"]["format_version"]["const"], trace::kFormatVersion);

    // Every alternative of trace::Event, by its own name and category.
    std::map<std::string, std::string> structs;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((structs[std::string(std::variant_alternative_t<I, trace::Event>::kName)] =
              std::string(trace::to_string(std::variant_alternative_t<I, trace::Event>::kCategory))),
         ...);
    }(std::make_index_sequence<std::variant_size_v<trace::Event>>{});
    ASSERT_EQ(structs.size(), std::variant_size_v<trace::Event>) << "two events share a name";
    std::set<std::string> in_schema;
    for (const auto& [name, def] : defs) in_schema.insert(name);
    std::set<std::string> in_structs;
    for (const auto& [name, category] : structs) in_structs.insert(name);
    EXPECT_EQ(in_schema, in_structs);
    for (const auto& [name, category] : structs) {
        if (!defs.contains(name)) continue;
        EXPECT_EQ(defs.at(name)["properties"]["category"]["const"], category) << name;
    }

    // The samples hold every event, and between them every field the
    // schema allows (its _hex companion included) and no other.
    std::set<std::size_t> kinds;
    std::map<std::string, std::set<std::string>> written;
    for (const trace::Event& e : samples()) {
        kinds.insert(e.index());
        const json::Json encoded = trace::to_json({0, e});
        for (const auto& [key, value] : encoded.items()) written[std::string(trace::event_name(e))].insert(key);
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<trace::Event>);
    for (const auto& [name, def] : defs) {
        std::set<std::string> allowed;
        for (const auto& [key, value] : def["properties"].items()) allowed.insert(key);
        EXPECT_EQ(written[name], allowed) << name;
    }
}

// Each event's field list (kFields, which the compiler holds to the
// struct's members) is what the encoder writes, in that order, and what the
// schema allows besides "seq", "event", "category" and the "<field>_hex"
// companions of module text: a field added in one place and missing in
// another fails here.
TEST(TraceSchema, EveryEventsFieldListIsWhatTheEncoderWritesAndTheSchemaAllows) {
    std::map<std::string, std::vector<std::string>> listed;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((listed[std::string(std::variant_alternative_t<I, trace::Event>::kName)] =
              std::vector<std::string>(std::begin(std::variant_alternative_t<I, trace::Event>::kFields),
                                       std::end(std::variant_alternative_t<I, trace::Event>::kFields))),
         ...);
    }(std::make_index_sequence<std::variant_size_v<trace::Event>>{});
    const auto own = [](const std::string& key, const std::set<std::string>& keys) {
        if (key == "seq" || key == "event" || key == "category") return false;
        return !(key.ends_with("_hex") && keys.contains(key.substr(0, key.size() - 4)));
    };

    std::map<std::string, std::set<std::string>> written;
    for (const trace::Event& e : samples()) {
        const std::string name(trace::event_name(e));
        const json::Json encoded = trace::to_json({0, e});
        std::set<std::string> keys;
        for (const auto& [key, value] : encoded.items()) keys.insert(key);
        // In the list's order: each key written comes after the one before.
        const std::vector<std::string>& fields = listed.at(name);
        auto at = fields.begin();
        for (const auto& [key, value] : encoded.items()) {
            if (!own(key, keys)) continue;
            at = std::find(at, fields.end(), key);
            EXPECT_NE(at, fields.end()) << name << " writes " << key << ", which its field list lacks or has earlier";
            written[name].insert(key);
        }
    }
    const auto defs = event_definitions(schema());
    for (const auto& [name, fields] : listed) {
        const std::set<std::string> expected(fields.begin(), fields.end());
        EXPECT_EQ(written[name], expected) << name << ": the samples' fields against the field list";
        std::set<std::string> allowed, properties;
        for (const auto& [key, value] : defs.at(name)["properties"].items()) properties.insert(key);
        for (const std::string& key : properties)
            if (own(key, properties)) allowed.insert(key);
        EXPECT_EQ(allowed, expected) << name << ": the schema's fields against the field list";
    }
}

TEST(TraceSchema, EveryEventAsEncodedIsValid) {
    const auto dir = fixtures::scratch("trace-schema-samples");
    std::ostringstream text;
    {
        trace::JsonLinesSink sink(text);
        trace::Trace t;
        t.attach(&sink);
        for (trace::Event& e : samples()) t.emit(std::move(e));
    }
    std::ofstream(dir / "samples.jsonl", std::ios::binary) << text.str();
    const auto v = validate({dir / "samples.jsonl"});
    EXPECT_EQ(v.code, 0) << v.out;
}

// The validator is real: each line breaks the schema (or the file's order)
// one way, and is refused for it.
// The encoder writes each line as the JSON library writes the same object:
// reading a line back and writing it again gives the same bytes, for every
// sample and for numbers and texts at their edges.
TEST(TraceSchema, LinesAreWhatTheJsonLibraryWrites) {
    std::vector<trace::Event> events = samples();
    for (double v : {0.0, -0.0, 1.0, -1.5, 0.1, 1e-7, 1e21, 1e22, 123456789012345680.0, 5e-324, 2.2250738585072014e-308,
                     1.7976931348623157e308, -1e-300, 28.5, 1.0 / 3.0})
        events.push_back(trace::Refresh{.instance = -1, .element = 3, .token = 0xFFFFFFFF, .value = v});
    // Whole numbers, which the encoder writes without the library's digit
    // search below 10^15, on both sides of that edge.
    for (double v : {28.0, 999999999999999.0, 1e15, 1e15 + 1, 9007199254740992.0, 4294967296.0, 1e14})
        for (double signed_v : {v, -v}) events.push_back(trace::PanelService{.entry = 40, .value = signed_v});
    for (double v = 1.0; v < 1e17; v *= 7.0) events.push_back(trace::PanelService{.entry = 40, .value = v});
    // Text longer than the encoder's buffer, plain and escaped.
    const std::string long_plain(3000, 'a');
    std::string long_escaped(1500, '"');
    long_escaped += "\xff\x01";
    for (const std::string& text : {long_plain, long_escaped, long_plain + "\x1b"})
        events.push_back(trace::Entry{.library = {text}, .name = {text}});
    for (const char* text : {"", "plain", "quote \" and backslash \\", "tab\tline\n", "caf\xc3\xa9", "\xff\xfe",
                             "\x7f", "\xe2\x80\xae"})
        events.push_back(trace::Entry{.library = {text}, .name = {"x"}});
    for (std::uint64_t n : {0ull, 1ull, 18446744073709551615ull})
        events.push_back(trace::Cycle{.instance = std::numeric_limits<int>::min(), .number = n});
    std::uint64_t seq = 0;
    for (const trace::Event& e : events) {
        std::string line;
        trace::encode({seq++, e}, line);
        EXPECT_EQ(json::dump(json::Json::parse(line)), line);
    }
}

TEST(TraceSchema, WhatTheSchemaDoesNotAllowIsRefused) {
    const auto dir = fixtures::scratch("trace-schema-refused");
    const std::string header = R"({"event":"trace","format_version":)" + std::to_string(trace::kFormatVersion) + "}";
    const std::string cycle = R"({"seq":0,"event":"cycle","category":"life","instance":0,"number":1})";
    const struct {
        const char* what;
        std::vector<std::string> lines;
        const char* says;
    } cases[] = {
        {"the first format", {R"({"event":"trace","format_version":1})", cycle}, "format_version"},
        {"the second format, which had no input events", {R"({"event":"trace","format_version":2})", cycle},
         "format_version"},
        {"a pointer action the host does not know",
         {header, R"({"seq":0,"event":"pointer","category":"input","instance":0,"action":"left","x":1,"y":2,"area":null})"},
         "'left' is not one of"},
        {"a posted event's change without the action that made it",
         {header, R"({"seq":0,"event":"event_posted","category":"input","instance":0,"area":2,"id":"0x00011000","token":901,"before":0.0,"after":1.0})"},
         "'name' is a dependency of"},
        {"failure key 0", {header, R"({"seq":0,"event":"failure","category":"input","key":0,"on":true,"source":"page"})"},
         "key"},
        {"an error as the first format wrote it",
         {header, R"({"seq":0,"event":"error","what":"unloaded handle","call":"FreeLibrary","handle":"0x70000000"})"},
         "'error' is not one of"},
        {"a field the event does not have",
         {header, R"({"seq":0,"event":"cycle","category":"life","instance":0,"number":1,"what":"x"})"}, "'what'"},
        {"another event's category", {header, R"({"seq":0,"event":"cycle","category":"error","instance":0,"number":1})"},
         "category"},
        {"a caller that is not an address",
         {header, R"({"seq":0,"event":"syscall","category":"system","call":"FreeLibrary","caller":"QV_VornVA.gau","handle":"0x70000000","result":1})"},
         "caller"},
        {"a system call the host does not provide",
         {header, R"({"seq":0,"event":"syscall","category":"system","call":"Sleep","caller":"0x61001000","result":0})"},
         "'Sleep' is not one of"},
        {"FreeLibrary given a name",
         {header, R"({"seq":0,"event":"syscall","category":"system","call":"FreeLibrary","caller":"0x61001000","handle":"0x70000000","name":"x","result":1})"},
         "should not be valid"},
        {"GetProcAddress asked by name and ordinal at once",
         {header, R"({"seq":0,"event":"syscall","category":"system","call":"GetProcAddress","caller":"0x61001000","handle":"0x70000000","name":"x","ordinal":3,"result":"0x00000000"})"},
         "is valid under each of"},
        {"a memory fault without the address it touched",
         {header, R"({"seq":0,"event":"fault","category":"fault","kind":"write_unmapped","function":"f","entry":"0x61001000","offset":null,"pc":"0x61001000","at":{"region":"unmapped"},"instruction":"","detail":"","message":"m"})"},
         "'address' is a required property"},
        {"a field missing", {header, R"({"seq":0,"event":"refresh","category":"life","instance":0,"element":1,"token":7})"},
         "'value' is a required property"},
        {"a value JSON cannot hold, written as text", {header, R"({"seq":0,"event":"refresh","category":"life","instance":0,"element":1,"token":7,"value":"NaN"})"},
         "value"},
        {"no header", {cycle}, "the header line must come first"},
        {"a gap in seq", {header, cycle, R"({"seq":2,"event":"cycle","category":"life","instance":0,"number":2})"},
         "seq 2, expected 1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto v = validate({write_lines(dir / ("case" + std::to_string(n++) + ".jsonl"), c.lines)});
        EXPECT_EQ(v.code, 1) << c.what << ": " << v.out;
        EXPECT_NE(v.out.find(c.says), std::string::npos) << c.what << ": " << v.out;
    }
}

int run_panelhost(const std::string& args) {
    return support::run_command(std::string(PANELHOST_EXE) + " " + args + " >/dev/null 2>&1").code;
}

// Real traces: `run --trace` on the shipped modules and on every fixture
// module (faults, refusals, loops of system calls), a script's pointer and
// failure steps on the example gauge, and a library session
// with the host's watches on, for the events only the library makes. Every
// line is valid, and between them the traces hold every event the schema
// names.
TEST(TraceSchema, RealTracesAreValidAndHoldEveryEvent) {
    const auto dir = fixtures::scratch("trace-schema-real");
    const std::string sound = " --library-dir " + fixtures::sound_dir().string();
    std::vector<fs::path> modules;
    for (const char* m : {"QV_VornVA", "QV_Vorn_GearCtrls", "QV_VornGenerWng"})
        modules.push_back(fs::path(DIST_DIR) / (std::string(m) + ".gau"));
    for (const auto& entry : fs::directory_iterator(FIXTURE_DIR))
        if (entry.path().extension() == ".gau") modules.push_back(entry.path());
    modules.push_back(fixtures::test_gauge());
    std::vector<fs::path> traces;
    for (const auto& m : modules) {
        traces.push_back(dir / (m.stem().string() + ".jsonl"));
        const int code = run_panelhost("run " + m.string() + sound + " --cycles 2 --trace " + traces.back().string());
        EXPECT_TRUE(code == 0 || code == 1) << m << " exited " << code;
    }
    traces.push_back(dir / "relocated.jsonl");
    EXPECT_EQ(run_panelhost("run " + modules[0].string() + sound + " --relocate --trace " + traces.back().string()), 0);

    // The library: a watched export reached, stray writes seen.
    traces.push_back(dir / "watched.jsonl");
    {
        std::ofstream out(traces.back(), std::ios::binary);
        trace::JsonLinesSink sink(out);
        auto host = panel::Host::create({.library_dir = fixtures::sound_dir(), .count_instructions = true});
        ASSERT_TRUE(host) << host.error().message;
        (*host)->trace().attach(&sink);
        (*host)->watch_export("GaugeSound", "TerminateSounds");
        (*host)->check_writes(true);
        for (const fs::path& file : {fs::path(FIXTURE_DIR) / "faulty_rodata.gau", modules[0]}) {
            auto module = (*host)->load_module(file);
            ASSERT_TRUE(module) << module.error().message;
            (void)(*host)->run_life(**module, 1);
        }
    }

    // The pilot's hands: the example gauge's switch clicked (its event acts
    // through the events file beside it), its knob turned through its
    // handler, a click on nothing, a failure switched on and off.
    traces.push_back(dir / "hands.jsonl");
    {
        const fs::path script = dir / "hands.txt";
        std::ofstream(script) << "imports\nmodule-init\ninstance\nsend 4\nclick 40 54\nwheel 136 134 2\n"
                                 "click 1 1\nfail 17\ncycle\nrepair 17\ncycle\n";
        const fs::path example = fs::path(DIST_DIR) / "examples" / "ExampleControls.gau";
        EXPECT_EQ(run_panelhost("run " + example.string() + " --script " + script.string() + " --trace " +
                                traces.back().string()),
                  0);
    }

    const auto v = validate(traces);
    EXPECT_EQ(v.code, 0) << v.out;

    std::set<std::string> seen, named;
    for (const auto& t : traces) {
        std::ifstream in(t);
        for (std::string line; std::getline(in, line);) seen.insert(nlohmann::json::parse(line)["event"]);
    }
    const auto s = schema();
    for (const auto& name : s["properties"]["event"]["enum"]) named.insert(name);
    EXPECT_EQ(seen, named);
}

}  // namespace
