// An interrupt a guest instruction raises, a software one (int n, int3,
// into) or a CPU exception (a divide error), ends the call with the fault
// at that instruction: its address and its text, never those of the
// instruction after it (where the CPU would go on).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/machine.h"

// A namespace of its own: the suite's files may share one unity batch.
namespace interrupt_test {

using namespace panelhost::emu;

constexpr std::uint32_t kCode = 0x00400000;

struct Case {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint32_t at;          // offset of the instruction that raises it
    std::string instruction;   // as the fault shows it
    std::string detail;
};

TEST(Interrupts, TheFaultIsAtTheInstructionThatRaisedIt) {
    const Case cases[] = {
        {"int 0x80", {0x90, 0xCD, 0x80, 0xC3}, 1, "int 0x80", "vector 0x80"},
        {"int3", {0x90, 0xCC, 0xC3}, 1, "int3", "vector 3 (breakpoint)"},
        {"int 3", {0x90, 0x90, 0xCD, 0x03, 0xC3}, 2, "int 3", "vector 3 (breakpoint)"},
        // mov al, 0x7f; add al, 1 (overflow); into
        {"into", {0xB0, 0x7F, 0x04, 0x01, 0xCE, 0xC3}, 4, "into", "vector 4 (overflow)"},
        // xor ecx, ecx; div ecx
        {"divide error", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, 2, "div ecx", "vector 0 (divide error)"},
    };
    auto m = Machine::create();
    ASSERT_TRUE(m) << m.error().message;
    Machine& machine = **m;
    ASSERT_TRUE(machine.map(kCode, 0x1000, kRead | kExec, "code"));
    std::uint32_t at = kCode;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(machine.write(at, c.code));
        auto r = machine.call({.name = "probe", .address = at, .returns = Returns::int32, .budget = 1000});
        ASSERT_FALSE(r);
        const Fault& f = r.error();
        EXPECT_EQ(f.kind, FaultKind::interrupt);
        EXPECT_EQ(f.pc, at + c.at);
        EXPECT_EQ(f.instruction, c.instruction);
        EXPECT_EQ(f.detail, c.detail);
        EXPECT_NE(f.message().find(fmt::format("at 0x{:08x} (code): {}: {}", at + c.at, c.detail, c.instruction)),
                  std::string::npos)
            << f.message();
        at += 0x20;
    }
}

}  // namespace interrupt_test
