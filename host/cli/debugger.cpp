/*
 * Adds the --gdb option, waits for a debugger connection, and runs one session over it. Debugger
 * owns a MachineTarget and a Stub built over the connection, and the stub is attached to the
 * target at construction. started and ending keep a list of live hosts, and the target follows the
 * last one started. finish passes the verb's verdict to gdb as an exit code, and the destructor
 * reports could_not_run.
 */
#include "cli/debugger.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>

#include "cli/options.h"
#include "panel/host.h"

namespace panelhost::cli {

CLI::Option* add_gdb_option(CLI::App& command, std::optional<std::uint16_t>& port, const std::string& what) {
    // The optional stays empty unless --gdb is given, and the transform limits PORT to 0 through
    // 65535.
    return command
        .add_option_function<std::uint16_t>(
            "--gdb", [&port](std::uint16_t p) { port = p; },
            "wait for gdb on 127.0.0.1:PORT (0: a free port, printed) and " + what)
        ->type_name("PORT")
        ->transform(whole_number(0, 65535));
}

Result<std::unique_ptr<Debugger>> Debugger::wait(Context& context, std::uint16_t port) {
    auto listener = gdb::Listener::open(port);
    if (!listener) return std::unexpected(listener.error());
    const std::string where = "127.0.0.1:" + std::to_string(listener->port());
    context.err << "panelhost: gdb: waiting for a debugger on " << where << " (gdb-multiarch -ex 'target remote "
                << where << "')" << std::endl;
    while (true) {
        // The 500 ms timeout lets refusals be reported while waiting. An error ends the wait, an
        // empty result means the timeout passed, and the loop goes on.
        auto accepted = listener->accept(std::chrono::milliseconds(500));
        for (const std::string& why : listener->take_refusals())
            context.warn("gdb: " + where + ": " + why + "; still waiting for a debugger");
        if (!accepted) return std::unexpected(accepted.error());
        // The constructor is private, so this uses new instead of make_unique.
        if (*accepted) return std::unique_ptr<Debugger>(new Debugger(std::move(**accepted)));
    }
}

// target_ is declared before stub_, so it already exists when the stub takes it.
Debugger::Debugger(gdb::Connection connection) : stub_(std::move(connection), target_) { target_.attach(stub_); }

Debugger::~Debugger() { target_.exited(static_cast<std::uint8_t>(ExitCode::could_not_run)); }

void Debugger::follow(panel::Host& host, gdb::MachineTarget::ModuleFile file_of) {
    target_.follow(host.machine(), host.modules(), std::move(file_of));
}

void Debugger::started(panel::Host& host, const validate::ModuleFile& file_of) {
    hosts_.emplace_back(&host, file_of);
    follow(host, file_of);
}

void Debugger::ending(panel::Host& host) {
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& h) { return h.first == &host; });
    if (it == hosts_.end()) return;
    // Only the host being followed, the last in the list, makes gdb leave, after which the one
    // before it is followed again. Any other host is just dropped from the list.
    const bool followed = std::next(it) == hosts_.end();
    hosts_.erase(it);
    if (!followed) return;
    leave();
    if (!hosts_.empty()) follow(*hosts_.back().first, hosts_.back().second);
}

Verdict Debugger::finish(Verdict verdict, const std::filesystem::path& file) {
    // A kill from gdb replaces whatever verdict the verb reached with a usage error.
    if (target_.killed()) verdict = about(file, ErrorKind::usage, "the debugger ended the run");
    // A successful verdict passes its own exit code, and an error passes the code of its kind.
    target_.exited(static_cast<std::uint8_t>(verdict ? *verdict : exit_code(verdict.error().kind)));
    return verdict;
}

Outcome Debugger::finish(Outcome outcome, const std::filesystem::path& file) {
    Verdict v = finish(verdict(std::move(outcome)), file);
    if (!v) return std::unexpected(v.error());
    return {};
}

}  // namespace panelhost::cli
