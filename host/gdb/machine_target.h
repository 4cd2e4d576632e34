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
#pragma once

#include <cstdint>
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
    MachineTarget(emu::Machine& machine, win::ModuleTable& modules);
    ~MachineTarget() override;
    MachineTarget(const MachineTarget&) = delete;
    MachineTarget& operator=(const MachineTarget&) = delete;

    // The debugger's session. The guest stops before its next instruction
    // (the first of the run) and the stub serves gdb from there.
    void attach(Stub& stub);
    // The run is over: gdb is told, with the exit code.
    void exited(std::uint8_t code);
    // gdb ended the run ('k'): every call since has ended at once.
    bool killed() const { return killed_; }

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

    // ---- emu::Observer
    bool block(std::uint32_t address, std::uint32_t size) override;
    std::string stop_reason() const override { return "the debugger ended the run"; }
    void call_begins() override { faulting_ = false; }
    void faulted(const emu::Fault& fault) override;

    struct Hooks;   // the engine's callbacks (machine_target.cpp)

private:
    void instruction(std::uint32_t address);
    void breakpoint(std::uint32_t address);
    void accessed(bool write, std::uint32_t address, std::uint32_t size);
    // Hands gdb the stop and does what it answers. `at`: the instruction
    // about to run, which its breakpoint must then let run.
    void stop(const Stop& why, std::optional<std::uint32_t> at);
    void let_go();   // the debugger left: every hook out

    emu::Machine& machine_;
    win::ModuleTable& modules_;
    Stub* stub_ = nullptr;
    std::uint64_t instruction_hook_ = 0;
    std::map<std::uint32_t, std::uint64_t> breakpoints_;
    struct Watch {
        WatchKind kind;
        std::uint32_t address, length;
        std::uint64_t hooks[2] = {0, 0};
    };
    std::map<std::tuple<int, std::uint32_t, std::uint32_t>, Watch> watches_;

    bool first_stop_ = true;         // stop before the next instruction: the run's first
    bool stepping_ = false;          // stop before the next instruction after this one
    std::optional<std::uint32_t> at_stop_;   // the instruction the thread stopped at and resumes with
    bool moved_ = false;             // eip was written while stopped: the engine starts over at at_stop_
    std::optional<Stop> pending_;    // a watched access or an interrupt, told before the next instruction
    bool libraries_changed_ = false;
    bool faulting_ = false;          // the running call is ending with a fault already told
    bool killed_ = false;
    // The module table's listeners reach this target through the link,
    // which the target cuts when it goes.
    std::shared_ptr<MachineTarget*> link_;
};

}  // namespace panelhost::gdb
