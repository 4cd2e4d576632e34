// `--gdb PORT` for the verbs that run guest code (run, validate, serve): the
// option, the wait for a debugger, and one session that follows each host
// the verb starts, one after another, until the verb ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "gdb/machine_target.h"
#include "gdb/server.h"
#include "validate/options.h"

namespace CLI {
class App;
class Option;
}

namespace panelhost::panel {
class Host;
}

namespace panelhost::cli {

// --gdb PORT, 0 to 65535 (0: a free port, printed); `what` ends the help
// ("stop before the module's first instruction").
CLI::Option* add_gdb_option(CLI::App& command, std::optional<std::uint16_t>& port, const std::string& what);

class Debugger final : public validate::HostFollower {
public:
    // Listens on 127.0.0.1:port (0: a free one), says where on stderr, and
    // waits for one debugger; the port closes once it is there. A
    // connection that does not speak the protocol (a web page's request) is
    // closed with a warning, and the wait goes on.
    static Result<std::unique_ptr<Debugger>> wait(Context& context, std::uint16_t port);

    // The host whose guest runs from now on: gdb stops before its first
    // instruction, the first host's first; its breakpoints carry over.
    void follow(panel::Host& host, gdb::MachineTarget::ModuleFile file_of = {});
    // That host is about to go.
    void leave() { target_.leave(); }
    // Hosts that overlap (serve opens a rebuilt module's host before the
    // old one goes): gdb follows the one started last of those still there,
    // and the one before again when that goes first (a reload that failed).
    void started(panel::Host& host, const validate::ModuleFile& file_of) override;
    void ending(panel::Host& host) override;
    // Told true while gdb holds the machine (a stop), false once it lets
    // it run again; on the thread that runs the guest.
    void on_hold(std::function<void(bool)> held) { target_.on_hold(std::move(held)); }

    // gdb ended the run ('k').
    bool killed() const { return target_.killed(); }
    // The verb's verdict, told to gdb as the exit code it ends with; after
    // gdb's kill, "the debugger ended the run" about `file` (exit 2).
    Verdict finish(Verdict verdict, const std::filesystem::path& file);
    Outcome finish(Outcome outcome, const std::filesystem::path& file);

    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;
    ~Debugger() override;

private:
    explicit Debugger(gdb::Connection connection);
    gdb::MachineTarget target_;
    gdb::Stub stub_;
    std::vector<std::pair<panel::Host*, validate::ModuleFile>> hosts_;   // started, not yet ending
};

}  // namespace panelhost::cli
