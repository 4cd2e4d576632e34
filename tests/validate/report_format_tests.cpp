// The report's three forms, read back as their readers would: the text a
// person reads, the JSON document parsed with nlohmann, the JUnit XML parsed
// by libxml2. Module bytes (control characters, markup characters, code
// points XML cannot hold) must come out escaped and every document well
// formed.
#include "support/pe_bytes.h"
#include "text/untrusted.h"
#include "validate_support.h"
#include "xml_document.h"

#include <nlohmann/json.hpp>

namespace {

using namespace validate_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using v::Status;

// Every status once, a fault, module bytes in names and findings, and a
// module that could not be read.
v::Report sample() {
    // A write at eax's address from pc, given both as absolute addresses and as module offsets
    // with sections. pc 0x1000103c minus entry 0x10001000 is the offset 0x3c the JSON shows.
    // Registers left unset print as zero.
    const panelhost::emu::Fault fault{.kind = panelhost::emu::FaultKind::write_protected,
                                      .function = "update callback of element 1",
                                      .entry = 0x10001000,
                                      .pc = 0x1000103c,
                                      .address = 0x10003058,
                                      .instruction = "mov dword ptr [eax], 1",
                                      .registers = panelhost::emu::Registers{.eax = 0x10003058, .eip = 0x1000103c},
                                      .at = {.module = "odd.gau", .rva = 0x103c, .section = ".text"},
                                      .target = {.module = "odd.gau", .rva = 0x3058, .section = ".rdata"}};
    v::PassReport pass{.seed = 7};
    // One test per status across levels 1 to 4. The warning holds an ESC sequence, the failure
    // holds markup characters and a fault, and the reproduce line has ESC in the file name.
    // Findings are written positionally: severity, message, then the optional fault.
    pass.tests = {
        {.id = "file/pe-image", .level = 1, .checks = "a PE32 i386 DLL", .status = Status::pass, .duration = 120us},
        {.id = "file/sections", .level = 1, .checks = "page-aligned sections", .status = Status::warn,
         .findings = {{v::Severity::warning, "section \"\x1b[2J\" is writable"}}},
        {.id = "life/memory-writes", .level = 2, .checks = "no stray write", .status = Status::fail,
         .duration = 2500us, .findings = {{v::Severity::error, "wrote <&> at 0x10", fault}}, .more_findings = 3,
         .notes = {"led there: step 1"},
         .reproduce = "panelhost validate 'odd\x1b.gau' --only life/memory-writes --seed 7"},
        {.id = "values/edge-values", .level = 3, .checks = "edge values", .status = Status::skip,
         .reason = "the gauge reads no token"},
        {.id = "fuzz/references", .level = 4, .checks = "references balanced", .status = Status::blocked,
         .blocked_by = "life/hooks", .reason = "the module got no further"},
    };
    v::Report report;
    // The file name itself holds a raw ESC, so names are escaped as well as messages.
    report.modules.push_back({.file = "odd\x1b.gau", .level = 2, .passes = {pass}});
    // A module with an error and no passes, which each form shows in its own way.
    report.modules.push_back({.file = "missing.gau", .level = 2, .error = "cannot be read"});
    return report;
}

// ESC is shown as \x1b while <&> stays as is. Tests are grouped under "level N: prefix" lines,
// with no durations. The output ends with a count line per module and a closing line, since one of
// the two modules was not validated.
TEST(ValidateText, EachStatusAndTheClosingLines) {
    EXPECT_EQ(text_of(sample()),
              "validating odd\\x1b.gau at level 2\n"
              "seed 7 (replay with --seed 7)\n"
              "level 1: file\n"
              "  pass     file/pe-image  a PE32 i386 DLL\n"
              "  warn     file/sections  page-aligned sections\n"
              "           warning: section \"\\x1b[2J\" is writable\n"
              "level 2: life\n"
              "  FAIL     life/memory-writes  no stray write\n"
              "           error: wrote <&> at 0x10\n"
              "             registers: eax=10003058 ebx=00000000 ecx=00000000 edx=00000000 esi=00000000 edi=00000000 "
              "ebp=00000000 esp=00000000 eip=1000103c eflags=00000000\n"
              "           ... and 3 more like these\n"
              "           note: led there: step 1\n"
              "           reproduce: panelhost validate 'odd\\x1b.gau' --only life/memory-writes --seed 7; debug: add --gdb 0\n"
              "level 3: values\n"
              "  skip     values/edge-values  edge values\n"
              "           skipped: the gauge reads no token\n"
              "level 4: fuzz\n"
              "  blocked  fuzz/references  references balanced\n"
              "           blocked by life/hooks: the module got no further\n"
              "validating missing.gau at level 2\n"
              "cannot validate it: cannot be read\n"
              "odd\\x1b.gau: 1 passed, 1 failed, 1 warned, 1 skipped, 1 blocked\n"
              "missing.gau: could not be validated: cannot be read\n"
              "not validated: 1 of 2 module files could not be validated\n");
}

TEST(ValidateJson, TheReportAsAParsedDocument) {
    const Json doc = Json::parse(v::to_json(sample()));
    EXPECT_EQ(doc["format_version"], 1);
    // The report's code is could_not_run, that of the unreadable module, though the other module's
    // own code is module_failed.
    EXPECT_EQ(doc["exit_code"], panelhost::ExitCode::could_not_run);
    EXPECT_EQ(doc["counts"], (Json{{"passed", 1}, {"failed", 1}, {"warned", 1}, {"skipped", 1}, {"blocked", 1}}));

    const Json& m = doc["modules"][0];
    EXPECT_EQ(m["file"], "odd\\x1b.gau");
    // The raw name's bytes: odd is 6f6464, ESC is 1b and .gau is 2e676175, so the unescaped name
    // can be rebuilt.
    EXPECT_EQ(m["file_hex"], "6f64641b2e676175");
    EXPECT_EQ(m["exit_code"], panelhost::ExitCode::module_failed);
    const Json& pass = m["passes"][0];
    EXPECT_EQ(pass["seed"], 7);
    const Json& tests = pass["tests"];
    ASSERT_EQ(tests.size(), 5u);
    std::vector<std::string> statuses;
    for (const Json& t : tests) statuses.push_back(t["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"pass", "warn", "fail", "skip", "blocked"}));
    // Durations are whole microseconds: 120us gives 120.
    EXPECT_EQ(tests[0]["duration_us"], 120);
    EXPECT_EQ(tests[0]["level"], 1);
    EXPECT_EQ(tests[1]["findings"][0]["message"], "section \"\\x1b[2J\" is writable");
    // message is escaped for reading; message_hex holds the bytes before escaping.
    EXPECT_EQ(tests[1]["findings"][0]["message_hex"], panelhost::text::hex_bytes("section \"\x1b[2J\" is writable"));

    const Json& failed = tests[2];
    // Addresses and registers are hex strings, registers padded to eight digits. A finding met in
    // no other test gets an empty also_in array, and detail an empty string.
    EXPECT_EQ(failed["findings"][0], (Json{{"severity", "error"},
                                           {"message", "wrote <&> at 0x10"},
                                           {"fault",
                                            {{"kind", "write_protected"},
                                             {"function", "update callback of element 1"},
                                             {"entry", "0x10001000"},
                                             {"offset", "0x3c"},
                                             {"pc", "0x1000103c"},
                                             {"at", {{"module", "odd.gau"}, {"rva", "0x103c"}, {"section", ".text"}}},
                                             {"address", "0x10003058"},
                                             {"target", {{"module", "odd.gau"}, {"rva", "0x3058"}, {"section", ".rdata"}}},
                                             {"instruction", "mov dword ptr [eax], 1"},
                                             {"detail", ""},
                                             {"message", sample().modules[0].passes[0].tests[2].findings[0].fault->message()},
                                             {"registers", {{"eax", "0x10003058"}, {"ebx", "0x00000000"}, {"ecx", "0x00000000"},
                                                            {"edx", "0x00000000"}, {"esi", "0x00000000"}, {"edi", "0x00000000"},
                                                            {"ebp", "0x00000000"}, {"esp", "0x00000000"}, {"eip", "0x1000103c"},
                                                            {"eflags", "0x00000000"}}}}},
                                           {"also_in", Json::array()}}));
    // The one line of the fault: the function and offset, where in the file, the instruction.
    EXPECT_EQ(sample().modules[0].passes[0].tests[2].findings[0].fault->message(),
              "update callback of element 1 + 0x3c: write to protected memory odd.gau+0x3058 (.rdata, 0x10003058) at "
              "odd.gau+0x103c (.text, 0x1000103c): mov dword ptr [eax], 1");
    EXPECT_EQ(failed["more_findings"], 3);
    EXPECT_EQ(failed["notes"][0]["text"], "led there: step 1");
    EXPECT_EQ(failed["reproduce"], "panelhost validate 'odd\\x1b.gau' --only life/memory-writes --seed 7");
    // debug is reproduce with " --gdb 0" appended, which the text form puts as "add --gdb 0".
    EXPECT_EQ(failed["debug"], "panelhost validate 'odd\\x1b.gau' --only life/memory-writes --seed 7 --gdb 0");
    EXPECT_EQ(tests[3]["reason"], "the gauge reads no token");
    EXPECT_EQ(tests[4]["blocked_by"], "life/hooks");
    // Fields that do not apply are left out, not written as null.
    EXPECT_FALSE(tests[0].contains("blocked_by"));

    const Json& missing = doc["modules"][1];
    EXPECT_EQ(missing["error"], "cannot be read");
    EXPECT_TRUE(missing["passes"].empty());
    EXPECT_EQ(missing["exit_code"], panelhost::ExitCode::could_not_run);
}

// Root totals: errors counts the unreadable module. The warning counts in none of failures, errors
// or skipped.
TEST(ValidateJUnit, StatusesAsJUnitHasThem) {
    const std::string xml = v::to_junit(sample());
    const XmlDocument doc(xml);
    ASSERT_TRUE(doc.ok()) << doc.errors() << '\n' << xml;
    using X = XmlDocument;
    const auto root = doc.select("/testsuites");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(X::attribute(root[0], "tests"), "6");      // five tests and the unreadable module
    EXPECT_EQ(X::attribute(root[0], "failures"), "1");
    EXPECT_EQ(X::attribute(root[0], "errors"), "1");
    EXPECT_EQ(X::attribute(root[0], "skipped"), "2");    // the skip and the blocked test

    const auto suites = doc.select("/testsuites/testsuite");
    ASSERT_EQ(suites.size(), 2u);
    EXPECT_EQ(X::attribute(suites[0], "name"), "odd\\x1b.gau");
    // XPath positions start at 1, so testsuite[1] is the module that ran, and the seed is a suite
    // property.
    EXPECT_EQ(doc.select("/testsuites/testsuite[1]/properties/property[@name='seed']/@value").size(), 1u);
    EXPECT_EQ(doc.select("/testsuites/testsuite[1]/testcase").size(), 5u);

    // Gives the testcase's single child element, or nullptr for none or several, so each use also
    // proves there is exactly one.
    auto only_child = [&](const char* id) {
        const auto children = doc.select(std::string("//testcase[@name='") + id + "']/*");
        return children.size() == 1 ? children[0] : nullptr;
    };
    EXPECT_TRUE(doc.select("//testcase[@name='file/pe-image']/*").empty());
    // A passed test has no child element. Its time is in seconds with six decimals: 120 µs is
    // 0.000120.
    EXPECT_EQ(X::attribute(doc.select("//testcase[@name='file/pe-image']")[0], "time"), "0.000120");

    xmlNodePtr warned = only_child("file/sections");
    ASSERT_NE(warned, nullptr);
    // A warning becomes system-out, not failure, so JUnit readers count the test as passed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(warned->name)), "system-out");
    EXPECT_EQ(X::text(warned), "warning: section \"\\x1b[2J\" is writable\n");

    xmlNodePtr failure = only_child("life/memory-writes");
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(failure->name)), "failure");
    // Read back through libxml2, the attribute holds <&> decoded, and doc.ok() showed the markup
    // around them is well formed.
    EXPECT_EQ(X::attribute(failure, "message"), "wrote <&> at 0x10");
    // The same lines as the text form with its left indent removed; registers stay two spaces
    // deeper.
    EXPECT_EQ(X::text(failure), "error: wrote <&> at 0x10\n"
                                "  registers: eax=10003058 ebx=00000000 ecx=00000000 edx=00000000 esi=00000000 "
                                "edi=00000000 ebp=00000000 esp=00000000 eip=1000103c eflags=00000000\n"
                                "... and 3 more like these\nnote: led there: step 1\n"
                                "reproduce: panelhost validate 'odd\\x1b.gau' --only life/memory-writes --seed 7; "
                                "debug: add --gdb 0\n");

    // Skip and blocked both become skipped. A blocked test's message is its reason preceded by
    // "blocked by <id>: ".
    for (const auto& [id, message] : {std::pair{"values/edge-values", "the gauge reads no token"},
                                      std::pair{"fuzz/references", "blocked by life/hooks: the module got no further"}}) {
        xmlNodePtr skipped = only_child(id);
        ASSERT_NE(skipped, nullptr) << id;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(skipped->name)), "skipped");
        EXPECT_EQ(X::attribute(skipped, "message"), message);
    }
    // testsuite[2] is missing.gau. Its single testcase carries an error whose message is the
    // module's error.
    const auto error = doc.select("/testsuites/testsuite[2]/testcase/error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(X::attribute(error[0], "message"), "cannot be read");
}

// A gauge name of control characters, markup characters and U+FFFF (which
// XML cannot hold even as a reference), from a real run: each document stays
// well formed and shows the bytes escaped; JSON keeps them recoverable.
TEST(ValidateFormats, ModuleBytesComeOutEscapedInEveryForm) {
    pe_bytes::Bytes bytes = pe_bytes::read_file(fixture("faulty_none"));
    // An ESC colour sequence, byte 0x01, < and &, then EF BF BF, which is U+FFFF in UTF-8: 5 + 1 +
    // 2 + 3 = 11 bytes.
    const std::string name = "\x1b[31m\x01<&\xef\xbf\xbf";   // as long as "faulty_none"
    // The same length keeps every offset in the image unchanged when the name is overwritten in
    // place.
    ASSERT_EQ(name.size(), std::string("faulty_none").size());
    // find_text gives the name's offset in the image, and the new bytes are copied over it in
    // memory. Only the copy written to the temp folder changes.
    std::ranges::copy(name, bytes.begin() + static_cast<std::ptrdiff_t>(pe_bytes::Layout(bytes).find_text("faulty_none")));
    TempDir dir;
    const fs::path module = dir.path / "faulty_none.gau";
    pe_bytes::write_file(module, bytes);

    const v::Report report = validate(options(module, 1));
    const v::TestResult& header = result(first_pass(report), "file/gauge-header");
    ASSERT_EQ(header.status, Status::warn);
    const std::string raw = "gauge name \"" + name + "\" differs from the file name \"faulty_none\"";
    // The finding keeps the raw bytes; escaping happens only when a form is written.
    EXPECT_EQ(header.findings.at(0).message, raw);
    // Text and JSON escape the control bytes but keep <, & and the U+FFFF bytes, which are valid
    // UTF-8.
    const std::string escaped = "gauge name \"\\x1b[31m\\x01<&\xef\xbf\xbf\" differs from the file name \"faulty_none\"";

    const std::string text = text_of(report);
    EXPECT_NE(text.find("warning: " + escaped), std::string::npos) << text;
    // No raw ESC is left anywhere in the text, so a terminal printing it runs no sequence.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);

    const Json json = Json::parse(v::to_json(report));
    Json finding;
    for (const Json& t : json["modules"][0]["passes"][0]["tests"])
        if (t["id"] == "file/gauge-header") finding = t["findings"][0];
    EXPECT_EQ(finding["message"], escaped);
    // message_hex is taken from the raw message, so the original bytes can be recovered from the
    // JSON.
    EXPECT_EQ(finding["message_hex"], panelhost::text::hex_bytes(raw));

    const std::string xml = v::to_junit(report);
    const XmlDocument doc(xml);
    ASSERT_TRUE(doc.ok()) << doc.errors() << '\n' << xml;
    const auto out = doc.select("//testcase[@name='file/gauge-header']/system-out");
    ASSERT_EQ(out.size(), 1u);
    // XML cannot hold U+FFFF, so JUnit escapes its three bytes too; <& come back decoded by
    // libxml2.
    EXPECT_EQ(XmlDocument::text(out[0]),
              "warning: gauge name \"\\x1b[31m\\x01<&\\xef\\xbf\\xbf\" differs from the file name \"faulty_none\"\n");
}

// Durations vary from run to run: they are in JSON and JUnit, where CI
// systems read them, and never in the text, which a seed replays.
TEST(ValidateFormats, DurationsOnlyInTheDocuments) {
    v::Report report = sample();
    const std::string text = text_of(report), json = v::to_json(report), junit = v::to_junit(report);
    // Every test of the sample gets one second longer: the text must not change, and both
    // documents must.
    for (v::TestResult& t : report.modules[0].passes[0].tests) t.duration += 1s;
    EXPECT_EQ(text_of(report), text);
    EXPECT_NE(v::to_json(report), json);
    EXPECT_NE(v::to_junit(report), junit);
}

// Lists two tests by id. The text gives each under its level heading with its description and an
// "after" line of prerequisites. The JSON keeps the same prerequisites, in the same order, as an
// array.
TEST(ValidateList, TextAndJson) {
    v::Options o;
    o.only = {"file/linkage", "life/hooks"};
    const auto listed = v::list(o);
    ASSERT_TRUE(listed);
    std::ostringstream text;
    v::print_list_text(*listed, text);
    EXPECT_EQ(text.str(),
              "level 1: file\n"
              "  file/linkage  Linkage: module id, version, hooks, exactly one gauge header\n"
              "      after file/exports\n"
              "level 2: life\n"
              "  life/hooks  ImportTable written, module-initialise and module-deinitialise hooks return, a gauge "
              "instance registered\n"
              "      after life/entry-point, file/element-tree\n");
    const Json doc = Json::parse(v::list_json(*listed));
    EXPECT_EQ(doc["format_version"], 1);
    ASSERT_EQ(doc["tests"].size(), 2u);
    EXPECT_EQ(doc["tests"][1]["id"], "life/hooks");
    EXPECT_EQ(doc["tests"][1]["level"], 2);
    EXPECT_EQ(doc["tests"][1]["prerequisites"], (Json{"life/entry-point", "file/element-tree"}));
}

}  // namespace
