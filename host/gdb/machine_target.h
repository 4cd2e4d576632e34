// The gdb stub's Target over the emulated machine, and the machine observer
// that stops the guest for the debugger.
//
// While a debugger is attached, one code hook over all guest code watches
// each instruction before it runs: the first one of the run (the first
// stop), the one after a step, and the one after a watched access or an
// interrupt. Code on the stub page is the host's: a step that enters a host
// service ends after it, at the guest's next instruction. Breakpoints are
// code hooks on their one address (guest bytes never change), not fired
// for the instruction the thread resumes at; watchpoints are memory hooks
// and stop before the instruction after the access. A fault the machine is
// about to report stops first, with its signal. Time spent stopped is not
// charged to the running call's wall-clock limit; the instruction budget
// counts as before.
//
// A guest call that returns into the host's trap stops there, before the
// host takes its result, when gdb has a breakpoint at the trap (`finish`
// out of a callback) or is stepping; a breakpoint elsewhere on the stub
// page never stops. gdb knows the page as the library "panelhost-host"
// (host_image.h), read through the stub.
//
// One target can follow several machines, one after another (validate
// starts a host per scenario, serve a new one when the module changes):
// breakpoints and watchpoints carry over, and gdb is told the modules that
// went (a library stop) before the next machine runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "emu/machine.h"
#include "gdb/server.h"
#include "gdb/target.h"
#include "win/module_table.h"

namespace panelhost::gdb {

// The signal gdb is told for a fault of this kind.
Signal signal_of(emu::FaultKind kind);

class MachineTarget final : public Target, public emu::Observer {
public:
    // Which file a module was read from (the library list names it, or its
    // debug copy beside it); an empty path for a module made in memory,
    // which is left out of the list. By default, the module's own path.
    using ModuleFile = std::function<std::filesystem::path(const win::Module&)>;

    // Following no machine yet (follow()).
    MachineTarget() = default;
    MachineTarget(emu::Machine& machine, win::ModuleTable& modules) { follow(machine, modules); }
    ~MachineTarget() override;
    MachineTarget(const MachineTarget&) = delete;
    MachineTarget& operator=(const MachineTarget&) = delete;

    // The machine whose guest runs from now on, and its modules (the one
    // followed before is left).
    void follow(emu::Machine& machine, win::ModuleTable& modules, ModuleFile file_of = {});
    // That machine is about to go: the modules it unmapped since gdb last
    // read the list are told (a library stop), and its hooks go.
    void leave();

    // The debugger's session. The guest stops before its next instruction
    // (the first of the run) and the stub serves gdb from there.
    void attach(Stub& stub);
    // The run is over: gdb is told, with the exit code.
    void exited(std::uint8_t code);
    // gdb ended the run ('k'): every call since has ended at once.
    bool killed() const { return killed_; }
    // Told true while gdb holds the machine (a stop), false once it lets it
    // run again.
    void on_hold(std::function<void(bool)> held) { held_ = std::move(held); }

    // ---- Target
    RegisterFile registers() override;
    bool set_register(int regno, std::span<const std::uint8_t> value) override;
    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
    std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    bool insert_breakpoint(std::uint32_t address) override;
    void remove_breakpoint(std::uint32_t address) override;
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    void remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    std::vector<Library> libraries() override;
    std::shared_ptr<const std::vector<std::uint8_t>> file(std::string_view name) override;

    // ---- emu::Observer
    bool block(std::uint32_t address, std::uint32_t size) override;
    std::string stop_reason() const override { return "the debugger ended the run"; }
    void call_begins() override { faulting_ = false; }
    void faulted(const emu::Fault& fault) override;
    void returned(std::uint32_t trap) override;

    struct Hooks;   // the engine's callbacks (machine_target.cpp)

private:
    void instruction(std::uint32_t address);
    void breakpoint(std::uint32_t address);
    void accessed(bool write, std::uint32_t address, std::uint32_t size);
    // Hands gdb the stop and does what it answers. `at`: the instruction
    // about to run, which its breakpoint must then let run.
    void stop(const Stop& why, std::optional<std::uint32_t> at);
    void let_go();   // the debugger left: every hook out
    // The engine hooks of a breakpoint or watchpoint in the machine followed.
    bool hook_breakpoint(std::uint32_t address, std::uint64_t& hook);
    struct Watch {
        WatchKind kind;
        std::uint32_t address, length;
        std::uint64_t hooks[2] = {0, 0};
    };
    bool hook_watch(Watch& watch);
    void unhook(std::uint64_t& hook);
    // The host image of the machine followed.
    std::shared_ptr<const std::vector<std::uint8_t>> host_image();

    emu::Machine* machine_ = nullptr;
    win::ModuleTable* modules_ = nullptr;
    ModuleFile file_of_;
    Stub* stub_ = nullptr;
    std::uint64_t instruction_hook_ = 0;
    // By address, with its engine hook (none on the stub page: the traps
    // are told by the machine, and nothing else there stops).
    std::map<std::uint32_t, std::uint64_t> breakpoints_;
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, Watch> watches_;
    std::shared_ptr<const std::vector<std::uint8_t>> host_image_;
    std::function<void(bool)> held_;

    bool first_stop_ = true;         // stop before the next instruction: the run's first
    bool stepping_ = false;          // stop before the next instruction after this one
    std::optional<std::uint32_t> at_stop_;   // the instruction the thread stopped at and resumes with
    bool moved_ = false;             // eip was written while stopped: the engine starts over at at_stop_
    std::optional<Stop> pending_;    // a watched access or an interrupt, told before the next instruction
    bool libraries_changed_ = false;
    bool faulting_ = false;          // the running call is ending with a fault already told
    bool killed_ = false;
    // The module table's listeners reach this target through the link,
    // which the target cuts when it leaves their machine.
    std::shared_ptr<MachineTarget*> link_;
};

}  // namespace panelhost::gdb
