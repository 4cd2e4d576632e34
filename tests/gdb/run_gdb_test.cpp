// `panelhost run --gdb PORT` driven by Debian's gdb-multiarch in batch
// mode: the symbols come from the gauges' debug copies through the library
// list, a breakpoint by source line stops in a gauge's update callback,
// gdb steps and reads the callback's variables, and the run goes on to its
// end; a faulting fixture stops with SIGSEGV at the faulting line, and
// gdb's kill ends the run. A callback's frame unwinds into the host
// (`finish`, `up`, `bt`), a call that broke the calling convention stops at
// its return, `validate --gdb` debugs one test, and the sessions
// docs/gdb.md shows play as they stand.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/run_panelhost.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell(const std::string& command) { return support::run_command(command + " 2>&1").out; }

int line_of(const fs::path& source, const std::string& text) {
    std::istringstream lines(cli_test::slurp(source));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

// panelhost in the background, waiting for gdb; its port from stderr.
struct Debuggee {
    pid_t pid = -1;
    fs::path dir;
    std::uint16_t port = 0;

    Debuggee(const std::string& name, std::vector<std::string> args) : dir(cli_test::scratch("gdb_run", name)) {
        args.insert(args.begin(), PANELHOST_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
        pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const std::regex waiting(R"(waiting for a debugger on 127\.0\.0\.1:(\d+))");
        for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
            std::smatch m;
            const std::string text = cli_test::slurp(dir / "stderr");
            if (std::regex_search(text, m, waiting)) {
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Debuggee() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Its exit code once it ended (within 30 s), or -1.
    int wait() {
        for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    std::string out() const { return cli_test::slurp(dir / "stdout"); }
    std::string err() const { return cli_test::slurp(dir / "stderr"); }

    std::string gdb(const std::vector<std::string>& commands) const {
        std::string line = "timeout 120 gdb-multiarch -batch -nx -q -ex 'set pagination off' -ex 'set breakpoint pending on'";
        line += fmt::format(" -ex 'target remote 127.0.0.1:{}'", port);
        for (const auto& c : commands) line += " -ex '" + c + "'";
        return shell(line);
    }
    // The commands as a person types them: gdb reads them from its input
    // and says what it says then ("Continuing.", "Run till exit from"),
    // its prompt before each; a query takes its default answer.
    std::string gdb_typed(const std::vector<std::string>& commands) const {
        std::ofstream(dir / "typed.gdb") << fmt::format("{}\n", fmt::join(commands, "\n"));
        return shell(fmt::format("timeout 120 gdb-multiarch -q -nx -ex 'set breakpoint pending on' -ex 'target remote "
                                 "127.0.0.1:{}' < '{}'",
                                 port, (dir / "typed.gdb").string()));
    }
};

void expect_in(const std::string& text, const std::string& pattern) {
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << "missing /" << pattern << "/ in:\n" << text;
}

TEST(RunGdb, BreaksInAnUpdateCallbackBySourceLineStepsAndRunsToTheEnd) {
    ASSERT_FALSE(shell("command -v gdb-multiarch").empty());
    const fs::path source = fs::path(SOURCE_DIR) / "gauges" / "va_meter" / "va_meter.cpp";
    const int line = line_of(source, "double __stdcall AmpsNeedleCallback") + 1;
    Debuggee run("va", {"run", fs::path(DIST_DIR "/QV_VornVA.gau").string(), "--set", "762=17", "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    const std::string out = run.gdb({
        "p/x $eip",                                      // the first stop: the module's entry point
        fmt::format("break va_meter.cpp:{}", line),
        "continue",
        "p needle->source.value",                        // a variable of the callback, from guest memory
        "p $st0",                                        // an x87 register
        "next",
        "info sharedlibrary",
        "delete",
        "continue",
    });
    EXPECT_EQ(run.wait(), 0) << out << run.err();
    // gdb stops at the line's address; in optimised code it may name the
    // function's opening line for it.
    expect_in(out, fmt::format(R"(Breakpoint 1, .*AmpsNeedleCallback.* at .*va_meter\.cpp:({}|{})\n)", line - 1, line));
    expect_in(out, R"(\$2 = 17\n)");
    expect_in(out, fmt::format(R"(\n{}\s+return needle->source\.value;)", line + 1));
    expect_in(out, R"(Yes\s+\S*QV_VornVA\.gau\.debug)");
    expect_in(out, R"(\[Inferior 1 \(Remote target\) exited normally\])");
    // The run itself went as without the debugger.
    EXPECT_NE(run.out().find("element 1 needle 0x1100 result=17"), std::string::npos) << run.out();
}

TEST(RunGdb, AHostServiceCallIsOneStepAndAWatchpointOnAModuleVariableHits) {
    Debuggee run("service", {"run", fs::path(DIST_DIR "/QV_VornVA.gau").string(), "--set", "566=1", "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    // In the frame's loop over the module variables, step up to the
    // indirect call of the variable look-up (0xff: call through the
    // panel-services table), then over it.
    const fs::path script = run.dir / "session.gdb";
    std::ofstream(script) << "break gauge_callback.cpp:16\n"
                             "continue\n"
                             "while *(unsigned char *)$pc != 0xff\n  stepi\nend\n"
                             "p/x $pc\n"
                             "x/i $pc\n"
                             "stepi\n"
                             "p/x $pc\n"
                             "delete\n"
                             "rwatch '(anonymous namespace)::Gate566'.value\n"
                             "continue\n"
                             "detach\n";
    const std::string out = run.gdb({"source " + script.string()});
    EXPECT_EQ(run.wait(), 0) << out << run.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\$1 = (0x[0-9a-f]+)\n=> 0x[0-9a-f]+ <.*>:\s+call\s+\*(0x[0-9a-f]+)\(%eax\)\n)")))
        << out;
    const auto call = std::stoul(m[1], nullptr, 16);
    // call *disp32(%eax) is 6 bytes; the host ran the service in between.
    expect_in(out, fmt::format(R"(\$2 = 0x{:x}\n)", call + 6));
    expect_in(out, R"(Hardware read watchpoint \d+: '\(anonymous namespace\)::Gate566'\.value\n\nValue = 1\n)");
    expect_in(out, R"(VoltsNeedleCallback)");
    expect_in(out, R"(\[Inferior 1 \(Remote target\) detached\])");
}

TEST(RunGdb, AFaultStopsWithItsSignalAtTheFaultingLineAndKillEndsTheRun) {
    const fs::path source = fs::path(SOURCE_DIR) / "tests" / "fixtures" / "faulty_wild_write" / "gauge.cpp";
    const int line = line_of(source, "std::uintptr_t{0x1234}");
    Debuggee run("fault", {"run", fs::path(FIXTURE_DIR "/faulty_wild_write.gau").string(), "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    const std::string out = run.gdb({"continue", "p/x $pc", "x/i $pc", "kill"});
    EXPECT_EQ(run.wait(), 2) << out << run.err();
    expect_in(out, R"(Program received signal SIGSEGV, Segmentation fault\.)");
    expect_in(out, fmt::format(R"(LampCallback.* at .*faulty_wild_write/gauge\.cpp:{0}\n{0}\s)", line));
    // The stop is at the instruction the host then reports as faulting.
    std::smatch pc;
    ASSERT_TRUE(std::regex_search(out, pc, std::regex(R"(\$1 = (0x[0-9a-f]+))"))) << out;
    expect_in(out, pc[1].str() + R"( <.*>:\s+movl\s+\$0x1,0x1234)");
    expect_in(out, R"(\[Inferior 1 \(Remote target\) killed\])");
    expect_in(run.err(), "the debugger ended the run");
}

TEST(RunGdb, TheStubListensOnLoopbackOnlyAndRefusesABusyPort) {
    Debuggee first("busy1", {"run", fs::path(DIST_DIR "/QV_VornVA.gau").string(), "--gdb", "0"});
    ASSERT_NE(first.port, 0);
    const std::string listening = shell(fmt::format("ss -ltnH 'sport = :{}'", first.port));
    EXPECT_NE(listening.find(fmt::format("127.0.0.1:{}", first.port)), std::string::npos) << listening;
    cli_test::Outcome second = cli_test::run_panelhost(
        {"run", DIST_DIR "/QV_VornVA.gau", "--gdb", std::to_string(first.port)}, cli_test::scratch("gdb_run", "busy2"), cli_test::Launch{});
    EXPECT_EQ(second.code, 2) << second.err;
    EXPECT_NE(second.err.find(std::to_string(first.port)), std::string::npos) << second.err;
}

// ---- the stub over the machine, packet by packet

// A debugger's side of the protocol, packet by packet: each packet framed,
// its acknowledgement skipped, the reply's payload returned ("" when none
// came within 10 s).
struct Rsp {
    int fd = -1;
    explicit Rsp(std::uint16_t port) : fd(connect_to(port)) {}
    ~Rsp() {
        if (fd >= 0) ::close(fd);
    }
    static int connect_to(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void send(std::string_view bytes) const {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    std::string ask(std::string_view payload) {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        send(fmt::format("${}#{:02x}", payload, sum & 0xff));
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            const auto start = buffer.find('$');
            const auto end = start == std::string::npos ? start : buffer.find('#', start);
            if (end != std::string::npos && end + 2 < buffer.size()) {
                std::string reply = buffer.substr(start + 1, end - start - 1);
                buffer.erase(0, end + 3);
                return reply;
            }
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char bytes[4096];
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) break;
            buffer.append(bytes, std::size_t(n));
        }
        return "";
    }
    std::string buffer;
};

// An address as a register reads in the protocol: little-endian hex.
std::string register_hex(std::uint32_t value) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff, value >> 24);
}

// "0x610010a0" as gdb reads it from the debug copy: a function's address,
// and the address of the instruction after its first.
std::uint32_t function_address(const fs::path& debug_copy, const std::string& function) {
    const std::string out = shell(fmt::format("timeout 60 gdb-multiarch -batch -nx -q -ex 'info address {}' '{}'",
                                              function, debug_copy.string()));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(is a function at address (0x[0-9a-f]+))"))) {
        ADD_FAILURE() << function << ":\n" << out;
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}
std::uint32_t second_instruction(const fs::path& debug_copy, std::uint32_t address) {
    const std::string out =
        shell(fmt::format("timeout 60 gdb-multiarch -batch -nx -q -ex 'x/2i 0x{:x}' '{}'", address, debug_copy.string()));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\n\s+(0x[0-9a-f]+)\s)"))) {
        ADD_FAILURE() << out;
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

// Sessions over `panelhost run --gdb`, one row each: the packets a
// debugger sends, what the stub answers, and how the run ends. The
// addresses are the volts-amperes meter's update callbacks (element 1, the
// amps needle, runs before element 2, the volts needle, in every cycle).
TEST(RunGdb, StubSessionsOverTheMachine) {
    const fs::path debug_copy = DIST_DIR "/QV_VornVA.gau.debug";
    const std::uint32_t amps = function_address(debug_copy, "(anonymous namespace)::AmpsNeedleCallback");
    const std::uint32_t volts = function_address(debug_copy, "(anonymous namespace)::VoltsNeedleCallback");
    ASSERT_NE(amps, 0u);
    ASSERT_NE(volts, 0u);
    const std::uint32_t after_volts_first = second_instruction(debug_copy, volts);
    ASSERT_GT(after_volts_first, volts);
    constexpr std::uint32_t kStubPage = 0x10000;   // the host's stub page (emu/machine.h)

    struct Row {
        const char* name;
        std::vector<std::string> args;   // after the module
        std::function<void(Rsp&)> session;
        int exit_code;
        const char* says;   // part of stderr
    };
    const Row rows[] = {
        // The host's stub page holds the code of every host service: a
        // debugger may read it, never write it, by 'M' or 'X'.
        {"stub_page_is_not_written_by_M_or_X", {},
         [&](Rsp& gdb) {
             EXPECT_EQ(gdb.ask("?"), "T05thread:1;");
             const std::string before = gdb.ask(fmt::format("m{:x},40", kStubPage));
             EXPECT_EQ(before.size(), 0x80u) << before;
             EXPECT_EQ(gdb.ask(fmt::format("M{:x},1:cc", kStubPage)), "E0e");
             EXPECT_EQ(gdb.ask(fmt::format("X{:x},4:\xcc\xcc\xcc\xcc", kStubPage + 0x10)), "E0e");
             EXPECT_EQ(gdb.ask(fmt::format("m{:x},40", kStubPage)), before);
             // The host's services still work: the run goes to its end.
             EXPECT_EQ(gdb.ask("c"), "T05library:;thread:1;");
             EXPECT_EQ(gdb.ask("c"), "W00");
         },
         0, ""},
        // Code that already ran was vetted and translated; a privileged
        // instruction written over it through 'M' is vetted again when it
        // runs next, and refused.
        {"privileged_instruction_written_over_code_that_ran", {"--cycles", "2"},
         [&](Rsp& gdb) {
             EXPECT_EQ(gdb.ask(fmt::format("Z0,{:x},1", amps)), "OK");
             EXPECT_EQ(gdb.ask("c"), "T05library:;thread:1;");
             EXPECT_EQ(gdb.ask("c"), "T05thread:1;");   // the amps callback, cycle 1
             EXPECT_EQ(gdb.ask("p8"), register_hex(amps));
             EXPECT_EQ(gdb.ask(fmt::format("z0,{:x},1", amps)), "OK");
             EXPECT_EQ(gdb.ask(fmt::format("Z0,{:x},1", volts)), "OK");
             EXPECT_EQ(gdb.ask("c"), "T05thread:1;");   // the volts callback: the amps one has run
             EXPECT_EQ(gdb.ask(fmt::format("z0,{:x},1", volts)), "OK");
             EXPECT_EQ(gdb.ask(fmt::format("M{:x},1:fa", amps)), "OK");   // cli
             EXPECT_EQ(gdb.ask("c"), "T04thread:1;");   // SIGILL, in cycle 2
             EXPECT_EQ(gdb.ask("c"), "W01");
         },
         1, "privileged instruction"},
        // The address the first resume names is where the thread goes on
        // from, and its breakpoint there does not stop that resume.
        {"first_resume_from_an_address", {},
         [&](Rsp& gdb) {
             EXPECT_EQ(gdb.ask(fmt::format("Z0,{:x},1", volts)), "OK");
             EXPECT_EQ(gdb.ask(fmt::format("c{:x}", volts)), "T05library:;thread:1;");
             EXPECT_EQ(gdb.ask("p8"), register_hex(volts));
             EXPECT_EQ(gdb.ask("s"), "T05thread:1;");
             EXPECT_EQ(gdb.ask("p8"), register_hex(after_volts_first));
             gdb.send("$k#6b");
         },
         2, "the debugger ended the run"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"run", DIST_DIR "/QV_VornVA.gau", "--gdb", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Debuggee run(row.name, args);
        ASSERT_NE(run.port, 0) << run.err();
        {
            Rsp gdb(run.port);
            ASSERT_GE(gdb.fd, 0);
            row.session(gdb);
        }
        EXPECT_EQ(run.wait(), row.exit_code) << run.err();
        EXPECT_NE(run.err().find(row.says), std::string::npos) << run.err();
    }
}

// A web page's request (a POST with packets in its body) and a connection
// that says nothing come before gdb: both are let go with a warning, and
// gdb-multiarch gets the run as if they had not come.
TEST(RunGdb, AWebPagesRequestAndASilentPeerLeaveGdbItsSlot) {
    Debuggee run("peers", {"run", DIST_DIR "/QV_VornVA.gau", "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    Rsp page(run.port), silent(run.port);
    ASSERT_GE(page.fd, 0);
    ASSERT_GE(silent.fd, 0);
    page.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n$g#67$k#6b");
    const std::string out = run.gdb({"p/x $eip", "continue"});
    EXPECT_EQ(run.wait(), 0) << out << run.err();
    expect_in(out, R"(\[Inferior 1 \(Remote target\) exited normally\])");
    expect_in(run.err(), R"(warning: gdb: 127\.0\.0\.1:\d+: a connection that does not speak the gdb remote protocol was closed \(it began "POST / HTTP/1\.1"\); still waiting for a debugger)");
    // The page got nothing back, not a register.
    char byte;
    EXPECT_LE(::recv(page.fd, &byte, 1, 0), 0);
}

// The library list names the file gdb reads symbols from: the module's
// debug copy only where coverage would read it (in the module's folder, a
// regular file, holding the module's code); else the module itself, so that
// gdb is never sent through a link out of the folder.
TEST(RunGdb, TheLibraryListNamesADebugCopyOnlyWhereCoverageWouldReadIt) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& debug, const fs::path& elsewhere);
        bool named;
    } cases[] = {
        {"beside", [](const fs::path& debug, const fs::path&) { fs::copy_file(DIST_DIR "/QV_VornVA.gau.debug", debug); },
         true},
        {"link_out",
         [](const fs::path& debug, const fs::path& elsewhere) {
             fs::copy_file(DIST_DIR "/QV_VornVA.gau.debug", elsewhere / "QV_VornVA.gau.debug");
             fs::create_symlink(elsewhere / "QV_VornVA.gau.debug", debug);
         },
         false},
        {"other_code",
         [](const fs::path& debug, const fs::path&) { fs::copy_file(DIST_DIR "/QV_VornGenerWng.gau.debug", debug); },
         false},
    };
    for (const Case& c : cases) {
        const fs::path dir = cli_test::scratch("gdb_libraries", c.name);
        fs::create_directories(dir / "module");
        fs::create_directories(dir / "elsewhere");
        const fs::path module = dir / "module" / "QV_VornVA.gau";
        fs::copy_file(DIST_DIR "/QV_VornVA.gau", module);
        c.make(dir / "module" / "QV_VornVA.gau.debug", dir / "elsewhere");
        Debuggee run(std::string("libraries_") + c.name, {"run", module.string(), "--gdb", "0"});
        ASSERT_NE(run.port, 0) << c.name << ": " << run.err();
        const std::string out = run.gdb({"info sharedlibrary", "kill"});
        EXPECT_NE(run.wait(), -1) << c.name;
        if (c.named) {
            EXPECT_NE(out.find(module.string() + ".debug\n"), std::string::npos) << c.name << "\n" << out;
        } else {
            EXPECT_NE(out.find(module.string() + "\n"), std::string::npos) << c.name << "\n" << out;
            EXPECT_EQ(out.find("QV_VornVA.gau.debug"), std::string::npos) << c.name << "\n" << out;
        }
    }
}

// ---- across the host boundary

constexpr const char* kHostFrame = R"(0x00010ff8 in panelhost \(\) from target:/panelhost-host)";

// `finish` out of a callback stops in the host, at the trap the callback
// returned into, before the host takes its result: gdb shows the value
// returned, `up` and `bt` end in the host, and what gdb sets there is what
// the host takes.
TEST(RunGdb, FinishUpAndBtCrossIntoTheHost) {
    Debuggee run("finish", {"run", DIST_DIR "/QV_VornVA.gau", "--set", "762=17", "--cycles", "1", "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    const std::string out = run.gdb({
        "break (anonymous namespace)::AmpsNeedleCallback",
        "continue",
        "bt",
        "up",
        "up",   // nothing above the host
        "down",
        "finish",
        "p/x $pc",
        "set var $st0 = 5",
        "delete",
        "continue",
    });
    EXPECT_EQ(run.wait(), 0) << out << run.err();
    expect_in(out, std::string(R"(\n#0  [^\n]*AmpsNeedleCallback[^#]*\n#1  )") + kHostFrame + "\n");
    expect_in(out, std::string(R"(\n#1  )") + kHostFrame + R"(\nInitial frame selected; you cannot go up\.)");
    // (In batch mode gdb does not say "Run till exit from".)
    const int opening = line_of(fs::path(SOURCE_DIR) / "gauges" / "va_meter" / "va_meter.cpp", "double __stdcall AmpsNeedleCallback");
    expect_in(out, fmt::format(R"(\n{}\s[^\n]*\n)", opening) + kHostFrame + R"(\nValue returned is \$1 = 17\n\$2 = 0x10ff8\n)");
    EXPECT_EQ(out.find("Cannot access memory"), std::string::npos) << out;
    EXPECT_EQ(out.find("Backtrace stopped"), std::string::npos) << out;
    expect_in(out, R"(\[Inferior 1 \(Remote target\) exited normally\])");
    // The value set at the trap is the needle's result.
    EXPECT_NE(run.out().find("element 1 needle 0x1100 result=5"), std::string::npos) << run.out();
}

// A call that broke the calling convention stops with SIGABRT at the
// instruction that returned from it, the return address on top of the
// stack being the host's trap; then the host ends the call as without gdb.
TEST(RunGdb, ACallingConventionFaultStopsAtTheReturnThatBrokeIt) {
    struct Case {
        const char* fixture;
        const char* ret;        // the instruction the stop is at
        const char* reported;   // panelhost's report after it
    } cases[] = {
        {"faulty_stack", R"(ret\s*\n)", "stack left unbalanced at 0x00010ff8 (stubs): ESP moved by 4 bytes, expected 8"},
        {"hostile_x87", R"(ret\s+\$0x4\n)", "x87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Debuggee run(c.fixture, {"run", fmt::format("{}/{}.gau", FIXTURE_DIR, c.fixture), "--gdb", "0"});
        ASSERT_NE(run.port, 0) << run.err();
        const std::string out = run.gdb({"continue", "x/i $pc", "x/xw $esp", "bt", "continue"});
        EXPECT_EQ(run.wait(), 1) << out << run.err();
        expect_in(out, R"(Program received signal SIGABRT, Aborted\.\n0x[0-9a-f]+ in [^\n]*LampCallback)");
        expect_in(out, std::string(R"(\n=> 0x[0-9a-f]+ <[^>]*LampCallback[^>]*>:\s+)") + c.ret);
        expect_in(out, R"(\n0x[0-9a-f]+:\s+0x00010ff8\n)");
        expect_in(out, std::string(R"(\n#1  )") + kHostFrame + "\n");
        EXPECT_EQ(out.find("Cannot access memory"), std::string::npos) << out;
        expect_in(out, R"(\[Inferior 1 \(Remote target\) exited with code 01\])");
        EXPECT_NE(run.err().find(c.reported), std::string::npos) << run.err();
    }
}

// validate --gdb debugs the one test selected: the fault stops in gdb in
// each host the test starts, and the report comes out as without gdb,
// saying how to debug the failure. Any other selection is refused before
// anything waits for a debugger.
TEST(RunGdb, ValidateDebugsTheOneSelectedTest) {
    const std::string module = FIXTURE_DIR "/faulty_stack.gau";
    Debuggee run("validate", {"validate", module, "--only", "life/calling-convention", "--seed", "7", "--gdb", "0"});
    ASSERT_NE(run.port, 0) << run.err();
    const std::string out = run.gdb({"continue", "x/i $pc", "handle SIGABRT nostop noprint", "continue"});
    EXPECT_EQ(run.wait(), 1) << out << run.err();
    expect_in(out, R"(Program received signal SIGABRT, Aborted\.\n0x[0-9a-f]+ in [^\n]*LampCallback[\s\S]*=> 0x[0-9a-f]+ <[^>]*>:\s+ret\s*\n)");
    expect_in(out, R"(\[Inferior 1 \(Remote target\) exited with code 01\])");
    expect_in(run.out(), R"(FAIL\s+life/calling-convention)");
    expect_in(run.out(), R"(reproduce: panelhost validate \S*faulty_stack\.gau --only life/calling-convention --seed 7; debug: add --gdb 0\n)");

    struct Refused {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"validate", module, "--gdb", "0"}, "--gdb debugs one test: select exactly one with --only ID (these options select "},
        {{"validate", module, "--only", "life/*", "--gdb", "0"}, "--gdb debugs one test"},
        {{"validate", module, "--only", "no/such-test", "--gdb", "0"}, "--only no/such-test: matches no test"},
        {{"validate", module, module, "--only", "life/calling-convention", "--gdb", "0"}, "--gdb debugs one module"},
    };
    for (const Refused& r : refused) {
        cli_test::Outcome o = cli_test::run_panelhost(r.args, cli_test::scratch("gdb_run", "refused"), cli_test::Launch{});
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("waiting for a debugger"), std::string::npos) << o.err;
    }
}

// serve --gdb debugs the live gauge: while gdb holds the machine the server
// goes on answering and its state says the page is paused; once gdb lets
// go, the gauge runs on, and the end of serving is gdb's end of the run.
TEST(RunGdb, ServeAnswersAndShowsItIsPausedWhileGdbHoldsTheGauge) {
    struct Case {
        const char* name;
        std::vector<std::string> args;   // what is served
        const char* served;              // as the server names it
        int modules;                     // in gdb's list, with their debug copies
    } cases[] = {
        {"gauge", {DIST_DIR "/QV_VornVA.gau"}, "QV_VornVA.gau", 1},
        // A panel's modules are read from the folder they are found in.
        {"panel", {SOURCE_DIR "/aircraft/panel.cfg", "--module-dir", DIST_DIR}, "panel.cfg", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* a : {"--set", "762=17", "--port", "0", "--gdb", "0"}) args.push_back(a);
        Debuggee run(std::string("serve_") + c.name, args);
        ASSERT_NE(run.port, 0) << run.err();
        // The page's state as curl reads it, once the server says where it is.
        const auto state = [&](const std::string& into) {
            return fmt::format(
                "for i in $(seq 200); do grep -q serving {0} && break; sleep 0.05; done; "
                "curl -s --max-time 10 http://$(grep -o \"127.0.0.1:[0-9]*\" {0})/api/state > {1}",
                (run.dir / "stdout").string(), (run.dir / into).string());
        };
        const std::string out = run.gdb({
            "break (anonymous namespace)::AmpsNeedleCallback",
            "continue",   // the first cycle, before the page is served
            "continue",   // the next one, the page served
            "p needle->source.value",
            "info sharedlibrary",
            "shell " + state("held.json"),
            "delete",
            fmt::format("shell (sleep 1; {}; kill -TERM {}) &", state("running.json"), run.pid),
            "continue",
        });
        EXPECT_EQ(run.wait(), 0) << out << run.err();
        expect_in(out, R"(Breakpoint 1, [^\n]*AmpsNeedleCallback[\s\S]*Breakpoint 1, [^\n]*AmpsNeedleCallback)");
        expect_in(out, R"(\$1 = 17\n)");
        std::ptrdiff_t listed = 0;
        const std::regex debug_copy(R"(Yes\s+target:\S+\.gau\.debug\n)");
        for (std::sregex_iterator it(out.begin(), out.end(), debug_copy), none; it != none; ++it) ++listed;
        EXPECT_EQ(listed, c.modules) << out;
        expect_in(cli_test::slurp(run.dir / "held.json"), R"("paused":true)");
        expect_in(cli_test::slurp(run.dir / "running.json"), R"("paused":false)");
        expect_in(out, R"(\[Inferior 1 \(Remote target\) exited normally\])");
        expect_in(run.out(), fmt::format(R"(serving {} at http://127\.0\.0\.1:\d+/)", c.served));
    }
}

// ---- the sessions docs/gdb.md shows

// A session in the docs: a ```sh block that starts panelhost in the
// background and gdb-multiarch on its port, then the transcript block.
struct DocSession {
    std::vector<std::string> args;       // panelhost's, with the build's folders
    std::vector<std::string> commands;   // after "(gdb) "
    std::vector<std::string> shown;      // what gdb prints, a statement a line
};

std::vector<std::string> code_blocks(const std::string& markdown) {
    std::vector<std::string> blocks;
    std::istringstream lines(markdown);
    std::string line, block;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("```")) {
            if (inside) blocks.push_back(block);
            inside = !inside;
            block = line.substr(3) + "\n";   // the language, if any, as the first line
            continue;
        }
        if (inside) block += line + "\n";
    }
    return blocks;
}

std::vector<DocSession> doc_sessions(const std::string& markdown) {
    std::vector<DocSession> sessions;
    const std::vector<std::string> blocks = code_blocks(markdown);
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
        std::istringstream sh(blocks[i]);
        std::string language, start, attach;
        std::getline(sh, language);
        std::getline(sh, start);
        std::getline(sh, attach);
        if (language != "sh" || !start.starts_with("dist/panelhost ")) continue;
        EXPECT_TRUE(start.ends_with(" --gdb 1234 &")) << start;
        EXPECT_EQ(attach, "gdb-multiarch -q -ex 'target remote 127.0.0.1:1234'");
        DocSession s;
        std::istringstream words(start.substr(std::string("dist/panelhost ").size()));
        for (std::string w; words >> w;) {
            if (w == "&") break;
            if (w.starts_with("dist/")) w = DIST_DIR + w.substr(4);
            if (w.starts_with("build/modules/fixtures/")) w = FIXTURE_DIR + w.substr(22);
            s.args.push_back(w == "1234" ? "0" : w);
        }
        std::istringstream transcript(blocks[i + 1]);
        std::string line;
        std::getline(transcript, line);   // no language
        while (std::getline(transcript, line)) {
            if (line.starts_with("(gdb) ")) {
                s.commands.push_back(line.substr(6));
            } else if (line.starts_with("    ") && !s.shown.empty()) {
                s.shown.back() += line;   // gdb's wrapped line
            } else if (!line.empty() && line != "...") {
                s.shown.push_back(line);
            }
        }
        sessions.push_back(std::move(s));
    }
    return sessions;
}

// Runs of blanks as one space, so that gdb's wrapping and the docs' are one.
std::string collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c));
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

TEST(RunGdb, TheDocumentedSessions) {
    const std::vector<DocSession> sessions = doc_sessions(cli_test::slurp(fs::path(SOURCE_DIR) / "docs" / "gdb.md"));
    ASSERT_EQ(sessions.size(), 3u);
    int n = 0;
    for (const DocSession& doc : sessions) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(doc.args, " ")));
        Debuggee run(fmt::format("doc{}", n++), doc.args);
        ASSERT_NE(run.port, 0) << run.err();
        const std::string out = collapsed(run.gdb_typed(doc.commands));
        EXPECT_NE(run.wait(), -1);
        std::smatch found;
        std::size_t from = 0;   // each shown after the one before
        for (std::string shown : doc.shown) {
            // Pending breakpoints are on already (the session answers "y");
            // a query otherwise gets its answer after the question mark.
            if (shown.starts_with("Make breakpoint pending")) continue;
            if (auto q = shown.find("? (y or "); q != std::string::npos) shown.resize(q + 1);
            shown = collapsed(shown);
            std::string pattern;
            for (std::size_t at = 0; at < shown.size();) {
                // "/.../" stands for the clone's folder; the port is the one picked.
                if (shown.compare(at, 5, "/.../") == 0) {
                    pattern += R"(/\S*/)";
                    at += 5;
                } else if (shown.compare(at, 14, "127.0.0.1:1234") == 0) {
                    pattern += R"(127\.0\.0\.1:)" + std::to_string(run.port);
                    at += 14;
                } else {
                    if (std::strchr(R"(\^$.|?*+()[]{})", shown[at])) pattern += '\\';
                    pattern += shown[at++];
                }
            }
            if (!std::regex_search(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), found, std::regex(pattern))) {
                ADD_FAILURE() << "not shown (after what came before): " << shown << "\nin:\n" << out;
                continue;
            }
            from += static_cast<std::size_t>(found.position(0) + found.length(0));
        }
    }
}

}  // namespace
