// The dispatcher: each packet gdb may send, and the reply, against a fake
// target. Malformed and out-of-range packets get error replies and never
// reach the target.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "fake_target.h"
#include "gdb/description.h"
#include "gdb/packet.h"
#include "gdb/session.h"

namespace {

using namespace gdb_test;

// Code at 0x401000 (read-only):  nop / mov [0x402000], eax / mov eax, [0x402000] / inc eax / jmp $
// Data at 0x402000 (16 bytes, writable).
void load_program(FakeTarget& t) {
    t.map(0x401000, {0x90, 0xa3, 0x00, 0x20, 0x40, 0x00, 0xa1, 0x00, 0x20, 0x40, 0x00, 0x40, 0xeb, 0xfe}, false);
    t.map(0x402000, std::vector<std::uint8_t>(16, 0));
    t.path = {0x401000, 0x401001, 0x401006, 0x40100b, 0x40100c};
    t.accesses[0x401001] = {0x402000, 4, true};
    t.accesses[0x401006] = {0x402000, 4, false};
    t.start();
}

struct SessionTest : testing::Test {
    FakeTarget target;
    Session session{target};

    void SetUp() override { load_program(target); }
    // The reply; for a command that lets the target go, the stop reply once
    // it has run.
    std::string ask(std::string_view packet, std::function<bool()> interrupted = [] { return false; }) {
        auto reply = session.handle(packet);
        if (reply.next == Session::Next::run) {
            EXPECT_FALSE(reply.payload);
            return session.stopped(target.run(reply.command, interrupted));
        }
        return reply.payload.value_or("<none>");
    }
};

TEST_F(SessionTest, MalformedAndOutOfRangePacketsGetErrors) {
    struct Case {
        const char* packet;
        const char* reply;
    };
    const Case cases[] = {
        // memory reads
        {"m", "E01"}, {"m401000", "E01"}, {"m401000,", "E01"}, {"m,4", "E01"},
        {"mzz,4", "E01"}, {"m401000,4x", "E01"}, {"m-1,4", "E01"}, {"m 401000,4", "E01"},
        {"m100000000,4", "E01"},                 // past 32 bits
        {"m00000000000000401000,4", "E01"},       // seventeen digits and more
        {"m401000,0", "E02"},
        {"m10,4", "E0e"},                         // unmapped
        // memory writes
        {"M402000,2:0", "E01"}, {"M402000,2:0011aa", "E01"}, {"M402000,2:00zz", "E01"},
        {"M402000,2", "E01"}, {"M401000,1:00", "E0e"},   // read-only code
        {"Mfffffffe,4:00000000", "E02"},                 // wraps the address space
        {"X402000,1:}", "E01"}, {"X402000,2:a", "E01"},
        // registers
        {"p20", "E02"}, {"pzz", "E01"}, {"p", "E01"}, {"P8=12", "E01"}, {"P8", "E01"},
        {"P8=1234567", "E01"}, {"P20=00000000", "E02"}, {"Pa=00000000", "E02"},   // cs refused
        {"G00", "E01"}, {"gx", "E01"},
        // breakpoints and watchpoints
        {"Z0,401000", "E01"}, {"Z0,401000,", "E01"}, {"Z,401000,1", "E01"}, {"Z00,401000,1", "E01"},
        {"Z0,1ffffffff,1", "E01"}, {"Z2,402000,0", "E02"}, {"Z2,ffffffff,2", "E02"},
        {"Z5,401000,1", ""},                      // a kind not offered: unsupported
        {"z0,401000", "E01"},
        // resuming
        {"C5", "E01"}, {"Cxx", "E01"}, {"C05;zz", "E01"}, {"S05;", "E01"}, {"czz", "E01"},
        {"vCont;x", "E01"}, {"vCont;c:zz", "E01"}, {"vCont;c:", "E01"}, {"vCont;C5", "E01"},
        {"vCont;c:2", "E02"}, {"vCont;", "E01"},
        // documents
        {"qXfer:features:read:other.xml:0,10", "E02"}, {"qXfer:features:read:target.xml:0", "E01"},
        {"qXfer:features:read:target.xml", "E01"}, {"qXfer:features:read:target.xml:x,10", "E01"},
        {"qXfer:features:read:target.xml:0,0", "E02"},
        {"qXfer:libraries:read:x:0,10", "E02"}, {"qXfer:features:write:target.xml:0:ab", ""},
        {"qXfer:memory-map:read::0,10", ""},
        // threads, detach
        {"Hg2", "E02"}, {"Hcx", "E02"}, {"T2", "E02"}, {"Dx", "E01"},
        // unknown: the protocol's "not supported"
        {"Y", ""}, {"qOffsets", ""}, {"vRun;", ""}, {"!", ""}, {"QNonStop:1", ""}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << "packet " << c.packet;
    // None of them touched the target.
    EXPECT_TRUE(target.log.empty());
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watches.empty());
    EXPECT_EQ(target.eip(), 0x401000u);
}

TEST_F(SessionTest, AnswersWhatGdbAsksOnConnecting) {
    std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    EXPECT_NE(supported.find("PacketSize=1000"), std::string::npos) << supported;
    for (const char* feature : {"qXfer:features:read+", "qXfer:libraries:read+", "QStartNoAckMode+", "swbreak+"})
        EXPECT_NE(supported.find(feature), std::string::npos) << feature;
    EXPECT_EQ(ask("?"), "T05thread:1;");
    EXPECT_EQ(ask("qAttached"), "1");
    EXPECT_EQ(ask("qC"), "QC1");
    EXPECT_EQ(ask("qfThreadInfo"), "m1");
    EXPECT_EQ(ask("qsThreadInfo"), "l");
    EXPECT_EQ(ask("Hg0"), "OK");
    EXPECT_EQ(ask("Hc-1"), "OK");
    EXPECT_EQ(ask("T1"), "OK");
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_FALSE(session.no_ack());
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    EXPECT_TRUE(session.no_ack());
}

// The document read in parts, as gdb does, is the document.
std::string read_document(SessionTest& t, const std::string& prefix, std::size_t part) {
    std::string whole;
    for (int guard = 0; guard < 1000; ++guard) {
        std::string reply = t.ask(prefix + fmt::format("{:x},{:x}", whole.size(), part));
        EXPECT_FALSE(reply.empty());
        if (reply.empty() || (reply[0] != 'm' && reply[0] != 'l')) return whole + "<" + reply + ">";
        whole += unescape_binary(reply.substr(1)).value_or("<bad escape>");
        if (reply[0] == 'l') return whole;
    }
    return whole;
}

TEST_F(SessionTest, TargetDescriptionAndLibraryListReadInParts) {
    std::string xml = read_document(*this, "qXfer:features:read:target.xml:", 100);
    EXPECT_EQ(xml, target_xml());
    EXPECT_NE(xml.find("<architecture>i386</architecture>"), std::string::npos);
    EXPECT_NE(xml.find("org.gnu.gdb.i386.core"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"st7\" bitsize=\"80\" type=\"i387_ext\" regnum=\"23\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"fop\" bitsize=\"32\" type=\"int\" regnum=\"31\" group=\"float\"/>"),
              std::string::npos);
    // Past the end: an empty last part.
    EXPECT_EQ(ask(fmt::format("qXfer:features:read:target.xml:{:x},10", xml.size())), "l");

    // Module names are file paths: markup, '$' and '#' (which the framing
    // escapes) and bytes no XML holds.
    target.loaded = {{"/m/QV_VornVA.gau.debug", 0x61001000},
                     {"/m/a<b>&\"c'$#*}.gau\x01\xff", 0x70001000}};
    std::string list = read_document(*this, "qXfer:libraries:read::", 7);
    EXPECT_EQ(list,
              "<library-list>\n"
              "  <library name=\"/m/QV_VornVA.gau.debug\"><segment address=\"0x61001000\"/></library>\n"
              "  <library name=\"/m/a&lt;b&gt;&amp;&quot;c&apos;$#*}.gau\\x01\\xff\"><segment address=\"0x70001000\"/></library>\n"
              "</library-list>\n");
}

TEST_F(SessionTest, RegistersReadAndWrittenInGdbsOrder) {
    std::string all = ask("g");
    ASSERT_EQ(all.size(), kRegisterBytes * 2);
    EXPECT_EQ(all.substr(8 * 8, 8), "00104000");   // eip, little-endian
    EXPECT_EQ(ask("p8"), "00104000");
    EXPECT_EQ(ask("P0=efbeadde"), "OK");
    EXPECT_EQ(target.reg32(kEax), 0xdeadbeefu);
    // st3: ten bytes at its place.
    EXPECT_EQ(ask("P13=0000000000000080ff3f"), "OK");
    EXPECT_EQ(ask("p13"), "0000000000000080ff3f");
    EXPECT_EQ(ask("g").substr(register_offset(kSt3) * 2, 20), "0000000000000080ff3f");
    // 'G' writes them all; a value the target refuses (cs) is an error.
    std::string changed = ask("g");
    changed.replace(register_offset(kEcx) * 2, 8, "11223344");
    EXPECT_EQ(ask("G" + changed), "E02");
    EXPECT_EQ(target.reg32(kEcx), 0x44332211u);
}

TEST_F(SessionTest, MemoryStopsAtTheFirstUnmappedByte) {
    EXPECT_EQ(ask("m401000,4"), "90a30020");
    EXPECT_EQ(ask("m40100c,8"), "ebfe");                     // the rest is unmapped
    EXPECT_EQ(ask("M402000,4:01020304"), "OK");
    EXPECT_EQ(ask("m402000,4"), "01020304");
    EXPECT_EQ(ask("X402002,3:}]}\x03*"), "OK");              // binary: '}', '#', '*'
    EXPECT_EQ(ask("m402000,5"), "01027d232a");
    EXPECT_EQ(ask("X402000,0:"), "OK");                      // gdb's probe
    EXPECT_EQ(ask("M40200e,4:00000000"), "E0e");             // runs off the end
    // A read asks for at most what one reply holds.
    target.map(0x500000, std::vector<std::uint8_t>(0x10000, 0xab));
    EXPECT_EQ(ask("m500000,10000").size(), kMaxPacket);
}

TEST_F(SessionTest, BreakpointsAreInsertedOnceAndRemovedAsGdbAsks) {
    EXPECT_EQ(ask("Z0,401006,1"), "OK");
    EXPECT_EQ(ask("Z0,401006,1"), "OK");   // again: still one
    EXPECT_EQ(ask("Z1,401006,1"), "OK");   // hardware at the same place: the same hook
    EXPECT_EQ(target.breakpoints, std::set<std::uint32_t>{0x401006});
    EXPECT_EQ(ask("z0,401006,1"), "OK");
    EXPECT_EQ(target.breakpoints, std::set<std::uint32_t>{0x401006});   // the hardware one holds it
    EXPECT_EQ(ask("z1,401006,1"), "OK");
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_EQ(ask("z0,401006,1"), "OK");   // removing what is not there is no error

    EXPECT_EQ(ask("Z2,402000,4"), "OK");
    EXPECT_EQ(ask("Z3,402000,4"), "OK");
    EXPECT_EQ(ask("Z4,402000,2"), "OK");
    EXPECT_EQ(target.watches.size(), 3u);
    EXPECT_EQ(ask("z3,402000,4"), "OK");
    EXPECT_EQ(target.watches.size(), 2u);

    // A software and a hardware breakpoint at one place, left for detach.
    EXPECT_EQ(ask("Z0,401006,1"), "OK");
    EXPECT_EQ(ask("Z1,401006,1"), "OK");
    // The table is bounded.
    for (std::uint32_t i = 0; i < kMaxBreakpoints; ++i) ask(fmt::format("Z0,{:x},1", 0x700000 + i));
    EXPECT_EQ(ask("Z0,800000,1"), "E02");
    // Detaching removes every one from the target.
    Session::Reply detach = session.handle("D");
    EXPECT_EQ(detach.next, Session::Next::detached);
    EXPECT_EQ(detach.payload, "OK");
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_TRUE(target.watches.empty());
    EXPECT_TRUE(target.log.empty()) << target.log.front();   // each removed once
}

TEST_F(SessionTest, StepsContinuesAndSaysWhyItStopped) {
    ask("qSupported:swbreak+;hwbreak+");
    EXPECT_EQ(ask("s"), "T05thread:1;");
    EXPECT_EQ(target.eip(), 0x401001u);
    // A breakpoint: stops before the instruction; reported as one, so gdb
    // leaves eip alone.
    ask("Z0,40100b,1");
    EXPECT_EQ(ask("vCont;c"), "T05swbreak:;thread:1;");
    EXPECT_EQ(target.eip(), 0x40100bu);
    ask("z0,40100b,1");
    // A watchpoint reports the address; a write watch sees the write.
    target.start();
    ask("Z2,402002,2");
    EXPECT_EQ(ask("c"), "T05watch:402002;thread:1;");
    EXPECT_EQ(target.eip(), 0x401006u);   // after the writing instruction
    ask("z2,402002,2");
    ask("Z3,402000,4");
    EXPECT_EQ(ask("vCont;s:1;c"), "T05rwatch:402000;thread:1;");   // the step is for thread 1
    ask("z3,402000,4");
    // A signal passed on, an address to go on from, the action for another thread ignored.
    target.start();
    EXPECT_EQ(ask("vCont;c:2;S0b:1"), "T05thread:1;");
    EXPECT_EQ(target.log, (std::vector<std::string>{"step", "resume", "resume", "step", "step", "signal 11"}));
    EXPECT_EQ(ask("C0b;401006"), "W00") << "no watch left: runs to the end";
    EXPECT_EQ(target.log.back(), "from 4198406");
}

TEST_F(SessionTest, ReportsTheEndOfTheRunAndRefusesWhatFollows) {
    target.exit_code = 3;
    EXPECT_EQ(ask("c"), "W03");
    EXPECT_EQ(ask("g"), "E03");
    EXPECT_EQ(ask("m401000,1"), "E03");
    EXPECT_EQ(ask("s"), "E03");
    EXPECT_EQ(ask("?"), "W03");
}

TEST_F(SessionTest, KillHasNoReplyAndEndsTheRun) {
    ask("Z0,401006,1");
    Session::Reply reply = session.handle("k");
    EXPECT_FALSE(reply.payload);
    EXPECT_EQ(reply.next, Session::Next::killed);
    EXPECT_TRUE(target.breakpoints.empty());
    FakeTarget other;
    Session second(other);
    EXPECT_EQ(second.handle("vKill;1").payload, "OK");
    EXPECT_EQ(second.handle("vKill;1").next, Session::Next::killed);
}

TEST_F(SessionTest, AnInterruptStopsARunningTarget) {
    target.spin = true;   // the last instruction loops
    int asked = 0;
    EXPECT_EQ(ask("c", [&] { return ++asked > 50; }), "T02thread:1;");
    EXPECT_EQ(target.eip(), 0x40100cu);
}

TEST_F(SessionTest, TheFirstResumeTellsGdbOfTheModulesAlreadyLoaded) {
    target.loaded = {{"/m/QV_VornVA.gau.debug", 0x61001000}};
    EXPECT_EQ(ask("vCont;c"), "T05library:;thread:1;");
    EXPECT_TRUE(target.log.empty()) << "the guest has not run";
    EXPECT_EQ(ask("vCont;s"), "T05thread:1;");
    EXPECT_EQ(target.log, std::vector<std::string>{"step"});
}

// A watchpoint covers 1 to kMaxWatchLength bytes and ends within the 32-bit
// space. A length of 2^32 would pass as 0 once narrowed to 32 bits.
TEST_F(SessionTest, WatchpointLengthsOutsideTheLimitsAreRefused) {
    struct Case {
        const char* packet;
        const char* reply;
    };
    const Case cases[] = {
        {"Z2,0,100000000", "E02"},          // 2^32: zero once narrowed
        {"Z3,402000,100000000", "E02"},
        {"Z4,402000,0", "E02"},             // nothing to watch
        {"Z2,402000,10001", "E02"},         // one byte over the limit
        {"Z2,402000,ffffffff", "E02"},
        {"Z2,ffffff00,101", "E02"},         // runs past 4 GiB
        {"Z2,402000,1ffffffff", "E01"},     // more than the space holds: malformed
        {"z2,0,100000000", "E02"},          // removing: the same rule
        {"Z2,402000,10000", "OK"},          // the limit itself
        {"Z3,fffffffc,4", "OK"},            // up to the top of the space
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << "packet " << c.packet;
    using Watch = std::tuple<WatchKind, std::uint32_t, std::uint32_t>;
    EXPECT_EQ(target.watches,
              (std::set<Watch>{{WatchKind::write, 0x402000, kMaxWatchLength}, {WatchKind::read, 0xfffffffc, 4}}));
}

// The first resume after attaching is answered with a library stop before
// anything runs; the address it named is where the thread then stands,
// and where it goes on from.
TEST_F(SessionTest, TheFirstResumeKeepsTheAddressItNames) {
    struct Case {
        const char* resume;
        std::uint32_t named;   // the address in it
        const char* then;      // what gdb resumes with after the library stop
        const char* runs;      // the target's first log entry: "step" or "resume"
    };
    const Case cases[] = {
        {"c401006", 0x401006, "s", "step"},
        {"s401006", 0x401006, "s", "step"},
        {"C05;401006", 0x401006, "c", "resume"},
        {"S00;40100b", 0x40100b, "vCont;s", "step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resume);
        FakeTarget fresh;
        load_program(fresh);
        fresh.loaded = {{"/m/QV_VornVA.gau.debug", 0x61001000}};
        Session attached(fresh);
        const auto ask_fresh = [&](std::string_view packet) {
            auto reply = attached.handle(packet);
            if (reply.next == Session::Next::run) return attached.stopped(fresh.run(reply.command, [] { return false; }));
            return reply.payload.value_or("<none>");
        };
        EXPECT_EQ(ask_fresh(c.resume), "T05library:;thread:1;");
        EXPECT_TRUE(fresh.log.empty()) << "the guest has not run";
        EXPECT_EQ(ask_fresh("p8"), fmt::format("{:02x}{:02x}{:02x}{:02x}", c.named & 0xff, (c.named >> 8) & 0xff,
                                               (c.named >> 16) & 0xff, c.named >> 24));
        ask_fresh(c.then);
        ASSERT_GE(fresh.log.size(), 2u);
        EXPECT_EQ(fresh.log[0], c.runs);
        EXPECT_EQ(fresh.log[1], "from " + std::to_string(c.named));
    }
}


// Host I/O reads exactly the files the target hands out, by the name the
// library list gives them, read-only and a few at once; every other name,
// flag or descriptor is an errno reply, never a file of the host.
TEST_F(SessionTest, HostIoReadsOnlyTheFilesTheTargetNames) {
    auto hex = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) out += fmt::format("{:02x}", c);
        return out;
    };
    const std::string name = "/m/QV_VornVA.gau.debug";
    target.files[name] = {'E', 'L', 'F', '$', '#', '}', '*', 0, 0xff};
    const std::string open = fmt::format("vFile:open:{},0,0", hex(name));
    struct Case {
        std::string packet, reply;
    };
    const Case cases[] = {
        {open, "F1"},
        // The whole file, its bytes escaped as binary data; a part from an
        // offset; nothing past the end.
        {"vFile:pread:1,100,0", std::string("F9;ELF}\x04}\x03}]}\x0a\x00\xff", 16)},
        {"vFile:pread:1,2,7", std::string("F2;\x00\xff", 5)},
        {"vFile:pread:1,10,9", "F0;"},
        {"vFile:pread:1,10,ffffffffffffffff", "F0;"},
        // A regular file, read-only, of its size (big-endian, after dev, ino,
        // mode, nlink, uid, gid and rdev); the mode's 0x24 ('$') escaped.
        {"vFile:fstat:1", std::string("F40;") + std::string(8, '\0') + std::string("\x00\x00\x81}\x04", 5) +
                              std::string("\x00\x00\x00\x01", 4) + std::string(12, '\0') +
                              std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8) +
                              std::string("\x00\x00\x00\x00\x00\x00\x10\x00", 8) +
                              std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) + std::string(12, '\0')},
        {"vFile:close:1", "F0"},
        {"vFile:close:1", "F-1,9"},        // closed already
        {"vFile:pread:1,1,0", "F-1,9"},
        {"vFile:pread:zz,1,0", "F-1,9"},
        {"vFile:pread:2,1", "F-1,16"},      // a field missing
        // Names the list does not give: no such file.
        {fmt::format("vFile:open:{},0,0", hex("/etc/passwd")), "F-1,2"},
        {fmt::format("vFile:open:{},0,0", hex("/m/QV_VornVA.gau")), "F-1,2"},
        {"vFile:open:6a7573742070726f62696e67,0,1c0", "F-1,2"},   // gdb's probe, "just probing"
        // Writing, creating or truncating: refused whatever the name.
        {fmt::format("vFile:open:{},1,0", hex(name)), "F-1,d"},
        {fmt::format("vFile:open:{},241,1ff", hex(name)), "F-1,d"},
        {"vFile:open:2f6d2,0,0", "F-1,16"},  // an odd hex name
        {"vFile:open:,0", "F-1,16"},
        // Not offered.
        {"vFile:setfs:0", ""}, {"vFile:unlink:2f6d", ""}, {"vFile:readlink:2f6d", ""}, {"vFile:pwrite:1,0:x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
    // At most kMaxOpenFiles at once; one closed makes room again.
    for (std::size_t i = 0; i < kMaxOpenFiles; ++i) EXPECT_EQ(ask(open).front(), 'F') << i;
    EXPECT_EQ(ask(open), "F-1,18");
    EXPECT_EQ(ask("vFile:close:2"), "F0");
    EXPECT_EQ(ask(open), fmt::format("F{:x}", kMaxOpenFiles + 2));
}

}  // namespace
