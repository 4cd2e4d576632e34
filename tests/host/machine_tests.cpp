// The emulated machine on hand-assembled guest code: the stdcall contract,
// the x87 result, and containment of every way a call can go wrong.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <span>
#include <string>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/exit_code.h"
#include "emu/machine.h"

using namespace panelhost::emu;

namespace {

constexpr std::uint32_t kCode = 0x00400000;

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = Machine::create();
        ASSERT_TRUE(m) << m.error().message;
        machine = std::move(*m);
        ASSERT_TRUE(machine->map(kCode, 0x1000, kRead | kExec, "code"));
    }
    // Writes a function at kCode + offset and returns its address.
    std::uint32_t put(std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        EXPECT_TRUE(machine->write(kCode + offset, bytes));
        machine->invalidate_code(kCode + offset, static_cast<std::uint32_t>(bytes.size()));
        return kCode + offset;
    }
    static std::vector<std::uint32_t> double_args(double v) {
        auto bits = std::bit_cast<std::uint64_t>(v);
        return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
    }
    std::unique_ptr<Machine> machine;
};

// Three calls in one run; the host writes guest memory between them.
class Sequence final : public CallSequence {
public:
    Sequence(Machine& m, std::vector<std::uint32_t> functions) : m_(m), functions_(std::move(functions)) {}
    std::size_t size() const override { return functions_.size(); }
    panelhost::Result<GuestCall> before(std::size_t i) override {
        log.push_back("before " + std::to_string(i));
        arg_ = static_cast<std::uint32_t>(i * 10);
        return GuestCall{.name = names_[i], .address = functions_[i], .args = std::span(&arg_, 1),
                        .returns = Returns::int32, .budget = 1000};
    }
    void after(std::size_t i, const CallResult& r) override {
        log.push_back("after " + std::to_string(i) + " = " + std::to_string(r.eax));
    }
    std::vector<std::string> log;

private:
    Machine& m_;
    std::vector<std::uint32_t> functions_;
    std::uint32_t arg_ = 0;
    const char* names_[3] = {"first", "second", "third"};
};

// mov eax,[esp+4]; add eax,[esp+8]; ret 8
const std::vector<std::uint8_t> kAdd = {0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, 0xC2, 0x08, 0x00};
// fld qword [esp+4]; ret 8
const std::vector<std::uint8_t> kReturnDouble = {0xDD, 0x44, 0x24, 0x04, 0xC2, 0x08, 0x00};

TEST_F(MachineTest, StdcallPopsArgumentsAndReturnsEax) {
    auto add = put(0, kAdd);
    std::uint32_t args[] = {40, 2};
    for (int i = 0; i < 3; ++i) {   // the machine stays usable call after call
        auto r = machine->call({.name = "add", .address = add, .args = args, .returns = Returns::int32});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->eax, 42u);
    }
}

TEST_F(MachineTest, DoubleResultComesFromSt0BitForBit) {
    auto f = put(0, kReturnDouble);
    const double cases[] = {0.0, -0.0, 1.5, -1e308, 5e-324, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::bit_cast<double>(0x7FF8000000000123ull)};
    for (double v : cases) {
        auto args = double_args(v);
        auto r = machine->call({.name = "ident", .address = f, .args = args, .returns = Returns::float64});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r->st0), std::bit_cast<std::uint64_t>(v)) << v;
    }
}

TEST_F(MachineTest, FpuRunsAtDoublePrecision) {
    // fld1; fdiv qword [esp+4]; ret 8 -- 1/3 at 53 bits, not Unicorn's reset 24 bits.
    auto f = put(0, {0xD9, 0xE8, 0xDC, 0x74, 0x24, 0x04, 0xC2, 0x08, 0x00});
    auto args = double_args(3.0);
    for (int i = 0; i < 2; ++i) {
        auto r = machine->call({.name = "third", .address = f, .args = args, .returns = Returns::float64});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->st0, 1.0 / 3.0);
    }
}

// A call that changes the x87 precision and the SSE rounding leaves the next
// call the state Windows sets up.
TEST_F(MachineTest, FpuAndSseControlStartFreshAfterACallChangesThem) {
    // fldcw [esp+4]; ldmxcsr [esp+8]; ret 8
    auto change = put(0, {0xD9, 0x6C, 0x24, 0x04, 0x0F, 0xAE, 0x54, 0x24, 0x08, 0xC2, 0x08, 0x00});
    // fld1; fdiv qword [esp+4]; ret 8
    auto x87 = put(0x100, {0xD9, 0xE8, 0xDC, 0x74, 0x24, 0x04, 0xC2, 0x08, 0x00});
    // 1.0 / 3.0 in SSE2, returned through [esp+4] and ST0; ret 8
    auto sse = put(0x200, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xF2, 0x0F, 0x2A, 0xC0, 0xB8, 0x03, 0x00, 0x00, 0x00,
                           0xF2, 0x0F, 0x2A, 0xC8, 0xF2, 0x0F, 0x5E, 0xC1, 0xF2, 0x0F, 0x11, 0x44, 0x24, 0x04,
                           0xDD, 0x44, 0x24, 0x04, 0xC2, 0x08, 0x00});
    auto three = double_args(3.0);
    for (int i = 0; i < 2; ++i) {
        // Single precision, and SSE rounding upwards.
        std::uint32_t control[] = {0x007F, 0x5F80};
        ASSERT_TRUE(machine->call({.name = "change", .address = change, .args = control}));
        auto a = machine->call({.name = "x87", .address = x87, .args = three, .returns = Returns::float64});
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->st0, 1.0 / 3.0);
        ASSERT_TRUE(machine->call({.name = "change", .address = change, .args = control}));
        auto b = machine->call({.name = "sse", .address = sse, .args = three, .returns = Returns::float64});
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(b->st0, 1.0 / 3.0);
    }
}

// Each FPU or SSE word a call leaves changed, alone: the next call still
// finds all four as Windows sets them up.
TEST_F(MachineTest, EachFpuWordAloneIsSetUpAgainForTheNextCall) {
    constexpr std::uint32_t kWords = 0x00500000;
    ASSERT_TRUE(machine->map(kWords, 0x1000, kRead | kWrite, "words"));
    // mov eax,[esp+4]; fnstcw [eax]; fnstsw [eax+2]; stmxcsr [eax+4];
    // fnstenv [eax+8] (its tag word at [eax+16]); ret 4
    auto probe = put(0x800, {0x8B, 0x44, 0x24, 0x04, 0xD9, 0x38, 0xDD, 0x78, 0x02, 0x0F, 0xAE, 0x58, 0x04, 0xD9,
                             0x70, 0x08, 0xC2, 0x04, 0x00});
    struct Change {
        const char* what;
        std::vector<std::uint8_t> code;
        std::vector<std::uint32_t> args;
        Returns returns;
    };
    const Change changes[] = {
        {"control word: fldcw [esp+4]; ret 4", {0xD9, 0x6C, 0x24, 0x04, 0xC2, 0x04, 0x00}, {0x007F}, Returns::int32},
        {"MXCSR: ldmxcsr [esp+4]; ret 4", {0x0F, 0xAE, 0x54, 0x24, 0x04, 0xC2, 0x04, 0x00}, {0x5F80}, Returns::int32},
        {"condition codes: fld1; fldz; fcompp; ret 4", {0xD9, 0xE8, 0xD9, 0xEE, 0xDE, 0xD9, 0xC2, 0x04, 0x00}, {0},
         Returns::int32},
        {"tag word and TOP: a double returned in ST0", kReturnDouble, double_args(2.5), Returns::float64},
    };
    for (const Change& c : changes) {
        auto f = put(0x400, c.code);
        auto changed = machine->call({.name = "change", .address = f, .args = c.args, .returns = c.returns});
        ASSERT_TRUE(changed) << c.what << ": " << changed.error().message();
        std::uint32_t buffer = kWords;
        ASSERT_TRUE(machine->call({.name = "probe", .address = probe, .args = std::span(&buffer, 1)})) << c.what;
        EXPECT_EQ(machine->read_as<std::uint16_t>(kWords).value_or(0), 0x027F) << c.what;
        EXPECT_EQ(machine->read_as<std::uint16_t>(kWords + 2).value_or(1), 0x0000) << c.what;
        EXPECT_EQ(machine->read_as<std::uint32_t>(kWords + 4).value_or(0), 0x1F80u) << c.what;
        EXPECT_EQ(machine->read_as<std::uint16_t>(kWords + 16).value_or(0), 0xFFFF) << c.what;
    }
}

struct FaultCase {
    const char* what;
    std::vector<std::uint8_t> code;
    std::vector<std::uint32_t> args;
    Returns returns;
    FaultKind kind;
    std::uint32_t address;   // expected fault address, when a memory fault
};

class MachineFaultTest : public MachineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MachineFaultTest, FaultIsContainedAndNamed) {
    const auto& c = GetParam();
    auto f = put(0x100, c.code);
    auto r = machine->call({.name = "probe", .address = f, .args = c.args, .returns = c.returns, .budget = 10000});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().function, "probe");
    EXPECT_EQ(r.error().entry, f);
    if (c.address) {
        EXPECT_EQ(r.error().address, c.address) << r.error().message();
    }
    EXPECT_NE(r.error().message().find("probe"), std::string::npos);

    // The machine is still usable afterwards.
    auto add = put(0, kAdd);
    std::uint32_t args[] = {1, 2};
    auto ok = machine->call({.name = "add", .address = add, .args = args, .returns = Returns::int32});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->eax, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineFaultTest,
    ::testing::Values(
        FaultCase{"null read", {0xA1, 0, 0, 0, 0, 0xC3}, {}, Returns::int32, FaultKind::read_unmapped, 0},
        FaultCase{"wild write", {0xC7, 0x05, 0x00, 0x00, 0x00, 0x90, 1, 0, 0, 0, 0xC3}, {}, Returns::nothing,
                  FaultKind::write_unmapped, 0x90000000},
        FaultCase{"write to code", {0xC7, 0x05, 0x00, 0x00, 0x40, 0x00, 1, 0, 0, 0, 0xC3}, {}, Returns::nothing,
                  FaultKind::write_protected, kCode},
        FaultCase{"jump to nowhere", {0xB8, 0x00, 0x00, 0x00, 0x70, 0xFF, 0xE0}, {}, Returns::nothing,
                  FaultKind::fetch_unmapped, 0x70000000},
        FaultCase{"endless loop", {0xEB, 0xFE}, {}, Returns::nothing, FaultKind::budget_exceeded, 0},
        FaultCase{"cdecl return of a stdcall function", {0xC3}, {7}, Returns::nothing, FaultKind::stack_unbalanced, 0},
        FaultCase{"pops too much", {0xC2, 0x08, 0x00}, {7}, Returns::nothing, FaultKind::stack_unbalanced, 0},
        FaultCase{"EBX clobbered", {0xBB, 1, 0, 0, 0, 0xC3}, {}, Returns::nothing, FaultKind::register_clobbered, 0},
        FaultCase{"x87 value left behind", {0xD9, 0xE8, 0xC3}, {}, Returns::nothing, FaultKind::fpu_stack, 0},
        FaultCase{"two x87 values for one result", {0xD9, 0xE8, 0xD9, 0xE8, 0xC3}, {}, Returns::float64,
                  FaultKind::fpu_stack, 0},
        FaultCase{"no x87 result", {0xC3}, {}, Returns::float64, FaultKind::fpu_stack, 0},
        FaultCase{"invalid instruction", {0x0F, 0x0B}, {}, Returns::nothing, FaultKind::invalid_instruction, 0},
        // TOP wraps round after eight pushes: nine look like one to TOP alone.
        FaultCase{"nine x87 values for one result",
                  {0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8,
                   0xD9, 0xE8, 0xC3},
                  {}, Returns::float64, FaultKind::fpu_stack, 0},
        // What Windows does not let user code do: each ends the call before it runs.
        FaultCase{"cli", {0xFA, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"sti", {0xFB, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"hlt", {0xF4, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"in from a port", {0xE4, 0x60, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"out to a port after other code", {0x90, 0x40, 0x48, 0xE6, 0x80, 0xC3}, {}, Returns::nothing,
                  FaultKind::privileged_instruction, 0},
        FaultCase{"rep outsb", {0xF3, 0x6E, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"rdmsr", {0x0F, 0x32, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"wrmsr", {0x0F, 0x30, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"mov to cr0", {0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0, 0xC3}, {}, Returns::nothing,
                  FaultKind::privileged_instruction, 0},
        FaultCase{"mov from dr7", {0x0F, 0x21, 0xF8, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"syscall", {0x0F, 0x05, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"sysenter", {0x0F, 0x34, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"int 0x2e", {0xCD, 0x2E, 0xC3}, {}, Returns::nothing, FaultKind::privileged_instruction, 0},
        FaultCase{"int 0x80", {0xCD, 0x80, 0xC3}, {}, Returns::nothing, FaultKind::interrupt, 0},
        FaultCase{"int3", {0xCC, 0xC3}, {}, Returns::nothing, FaultKind::interrupt, 0},
        FaultCase{"divide by zero", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, {}, Returns::nothing, FaultKind::interrupt, 0},
        // movaps xmm0, [eax] with eax = 0x400008: 8 past a 16-byte boundary.
        FaultCase{"misaligned movaps", {0xB8, 0x08, 0x00, 0x40, 0x00, 0x0F, 0x28, 0x00, 0xC3}, {}, Returns::nothing,
                  FaultKind::misaligned_access, 0x400008},
        FaultCase{"misaligned movdqa store", {0xB8, 0x04, 0x00, 0x40, 0x00, 0x66, 0x0F, 0x7F, 0x00, 0xC3}, {},
                  Returns::nothing, FaultKind::misaligned_access, 0x400004}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(MachineTest, StubPopsItsArgumentsAndCanCallGuestCodeAgain) {
    auto add = put(0, kAdd);
    // A host function of one argument that calls the guest's add(arg, 10).
    auto stub = machine->add_stub({.name = "AddTen", .arg_count = 1,
                                   .handler = [](StubCall& c) {
                                       std::uint32_t args[] = {c.arg(0), 10};
                                       auto r = c.machine().call({.name = "add", .address = c.context<std::uint32_t>(),
                                                                  .args = args, .returns = Returns::int32});
                                       return r ? r->eax : 0u;
                                   },
                                   .context = &add});
    ASSERT_TRUE(stub);
    // mov ebx,[esp+4]; push ebx ... keep EBX intact: push esi; mov eax,stub;
    // push 7; call eax; add eax,[esp+8]; pop esi; ret 4
    std::vector<std::uint8_t> code = {0x56, 0xB8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
    code.insert(code.end(), {0x6A, 0x07, 0xFF, 0xD0, 0x03, 0x44, 0x24, 0x08, 0x5E, 0xC2, 0x04, 0x00});
    auto f = put(0x200, code);
    std::uint32_t args[] = {100};
    auto r = machine->call({.name = "outer", .address = f, .args = args, .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->eax, 117u);
    EXPECT_EQ(machine->call_depth(), 0);
}

TEST_F(MachineTest, AlignedAndUnalignedSseFormsAreAllowedWhereWindowsAllowsThem) {
    ASSERT_TRUE(machine->map(0x00500000, 0x1000, kRead | kWrite, "data"));
    // mov eax,0x500010; movaps xmm0,[eax]; movups xmm1,[eax+4]; movdqa [eax],xmm0; ret
    auto f = put(0, {0xB8, 0x10, 0x00, 0x50, 0x00, 0x0F, 0x28, 0x00, 0x0F, 0x10, 0x48, 0x04, 0x66, 0x0F, 0x7F, 0x00,
                     0xC3});
    auto r = machine->call({.name = "sse", .address = f});
    EXPECT_TRUE(r) << r.error().message();
}

TEST_F(MachineTest, TimeStampCounterAndCpuIdentityAreTheSameOnEveryRun) {
    // push ebx; push esi; rdtsc; mov esi,eax; xor eax,eax; cpuid; mov eax,esi;
    // pop esi; pop ebx; ret -- returns the counter's low half, with a cpuid
    // in between.
    const std::vector<std::uint8_t> code = {0x53, 0x56, 0x0F, 0x31, 0x89, 0xC6, 0x31, 0xC0,
                                            0x0F, 0xA2, 0x89, 0xF0, 0x5E, 0x5B, 0xC3};
    std::vector<std::uint32_t> counters;
    for (int run = 0; run < 2; ++run) {
        auto m = Machine::create();
        ASSERT_TRUE(m);
        ASSERT_TRUE((*m)->map(kCode, 0x1000, kRead | kExec, "code"));
        ASSERT_TRUE((*m)->write(kCode, code));
        for (int call = 0; call < 2; ++call) {
            auto r = (*m)->call({.name = "clock", .address = kCode, .returns = Returns::int32});
            ASSERT_TRUE(r) << r.error().message();
            counters.push_back(r->eax);
        }
    }
    // Each run reads the same clock, and the clock moves with the code.
    EXPECT_EQ(counters[0], counters[2]);
    EXPECT_EQ(counters[1], counters[3]);
    EXPECT_LT(counters[0], counters[1]);
}

TEST_F(MachineTest, CpuidAnswersAFixedIdentity) {
    ASSERT_TRUE(machine->map(0x00500000, 0x1000, kRead | kWrite, "data"));
    // push ebx; xor eax,eax; cpuid; mov [0x500000],ebx; mov [0x500004],edx;
    // mov [0x500008],ecx; pop ebx; ret
    auto f = put(0, {0x53, 0x31, 0xC0, 0x0F, 0xA2, 0x89, 0x1D, 0x00, 0x00, 0x50, 0x00, 0x89, 0x15, 0x04, 0x00, 0x50,
                     0x00, 0x89, 0x0D, 0x08, 0x00, 0x50, 0x00, 0x5B, 0xC3});
    ASSERT_TRUE(machine->call({.name = "cpuid", .address = f}));
    std::array<char, 12> vendor{};
    ASSERT_TRUE(machine->read(0x00500000, std::span(reinterpret_cast<std::uint8_t*>(vendor.data()), vendor.size())));
    EXPECT_EQ(std::string(vendor.data(), vendor.size()), "PanelhostX86");
}

// A stub that calls guest code which faults leaves the outer call intact:
// it goes on under the same checks and returns normally.
TEST_F(MachineTest, NestedFaultLeavesTheOuterCallChecked) {
    auto bad = put(0x40, {0xA1, 0, 0, 0, 0, 0xC3});   // reads address 0
    struct Nested {
        std::uint32_t bad;
        std::string fault;
    } nested{bad, {}};
    std::string& nested_fault = nested.fault;
    auto stub = machine->add_stub({.name = "CallsBad", .arg_count = 0,
                                   .handler = [](StubCall& c) {
                                       auto& n = c.context<Nested>();
                                       auto r = c.machine().call({.name = "bad", .address = n.bad});
                                       if (!r) n.fault = r.error().message();
                                       return 5u;
                                   },
                                   .context = &nested});
    ASSERT_TRUE(stub);
    // mov eax,stub; call eax; call eax (twice: the stub works after a fault); add eax,1; ret
    std::vector<std::uint8_t> code = {0xB8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xD0, 0xB8});
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xD0, 0x40, 0xC3});
    auto r = machine->call({.name = "outer", .address = put(0x100, code), .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->eax, 6u);
    EXPECT_NE(nested_fault.find("read of unmapped memory"), std::string::npos) << nested_fault;
    // After the nested fault the outer call still has its budget.
    auto loop = put(0x200, {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xEB, 0xFE});
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(*stub >> (8 * i));
        ASSERT_TRUE(machine->write(loop + 1 + i, std::span(&b, 1)));
    }
    auto spin = machine->call({.name = "spin", .address = loop, .budget = 5000});
    ASSERT_FALSE(spin);
    EXPECT_EQ(spin.error().kind, FaultKind::budget_exceeded) << spin.error().message();
}

TEST_F(MachineTest, JumpingIntoTheHostsTrapsOutOfTurnIsAFault) {
    // A single call that jumps to the continuation trap would restart
    // itself with a fresh budget; a call that jumps to the final trap
    // before its sequence is done would skip the rest.
    const std::pair<std::uint32_t, std::size_t> cases[] = {{kContinue, 1}, {kReturnTrap, 3}, {kNestedTrap, 1}};
    for (const auto& [trap, calls] : cases) {
        SCOPED_TRACE(trap);
        // add esp,4 (drop the return address); mov eax,trap; jmp eax
        std::vector<std::uint8_t> code = {0x83, 0xC4, 0x04, 0xB8};
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(trap >> (8 * i)));
        code.insert(code.end(), {0xFF, 0xE0});
        auto jumper = put(0x300, code);
        auto ret4 = put(0x380, {0xC2, 0x04, 0x00});
        std::vector<std::uint32_t> functions(calls, ret4);
        functions[0] = jumper;
        Sequence sequence(*machine, functions);
        auto r = machine->run(sequence);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FaultKind::bad_return) << r.error().message();
    }
}

TEST(MachineLimits, StubCallsPerGuestCallAreCounted) {
    for (std::uint32_t calls : {5u, 6u}) {
        auto m = Machine::create({.max_stub_calls = 5});
        ASSERT_TRUE(m);
        auto& machine = **m;
        auto stub = machine.add_stub({.name = "Nop", .arg_count = 0, .handler = [](StubCall&) { return 0u; }});
        ASSERT_TRUE(stub);
        ASSERT_TRUE(machine.map(kCode, 0x1000, kRead | kExec, "code"));
        // mov ecx,calls; L: push ecx; mov eax,stub; call eax; pop ecx; loop L; ret
        std::vector<std::uint8_t> code = {0xB9};
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(calls >> (8 * i)));
        code.insert(code.end(), {0x51, 0xB8});
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
        code.insert(code.end(), {0xFF, 0xD0, 0x59, 0xE2, 0xF5, 0xC3});
        ASSERT_TRUE(machine.write(kCode, code));
        auto r = machine.call({.name = "caller", .address = kCode});
        if (calls == 5) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, FaultKind::syscall_limit) << r.error().message();
        }
    }
}

TEST(MachineLimits, WallClockCountsGuestCodeAndHostTimeInStubs) {
    auto m = Machine::create({.timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(m);
    auto& machine = **m;
    auto slow = machine.add_stub({.name = "Slow", .arg_count = 0, .handler = [](StubCall&) {
                                      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
                                      while (std::chrono::steady_clock::now() < until) {
                                      }
                                      return 0u;
                                  }});
    ASSERT_TRUE(slow);
    ASSERT_TRUE(machine.map(kCode, 0x1000, kRead | kExec, "code"));
    ASSERT_TRUE(machine.write(kCode, std::vector<std::uint8_t>{0xEB, 0xFE}));   // jmp $
    std::vector<std::uint8_t> code = {0xB8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*slow >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xD0, 0xC3});
    ASSERT_TRUE(machine.write(kCode + 0x10, code));
    for (std::uint32_t f : {kCode, kCode + 0x10}) {
        auto r = machine.call({.name = "slow", .address = f, .budget = std::uint64_t{1} << 40});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FaultKind::timeout) << r.error().message();
    }
}

TEST_F(MachineTest, StubCanEndTheCall) {
    auto stub = machine->add_stub({.name = "Refuse", .arg_count = 0, .handler = [](StubCall& c) {
                                       c.fail("not provided");
                                       return 0u;
                                   }});
    ASSERT_TRUE(stub);
    std::vector<std::uint8_t> code = {0xB8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xD0, 0xC3});
    auto r = machine->call({.name = "caller", .address = put(0, code)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FaultKind::host_stop);
    EXPECT_NE(r.error().message().find("Refuse: not provided"), std::string::npos) << r.error().message();
}

}  // namespace

namespace {

TEST_F(MachineTest, SequenceRunsCallsInOrderAndStopsAtTheFaultingOne) {
    // mov eax,[esp+4]; inc eax; ret 4
    auto inc = put(0, {0x8B, 0x44, 0x24, 0x04, 0x40, 0xC2, 0x04, 0x00});
    // ret (leaves the argument: unbalanced)
    auto bad = put(0x40, {0xC3});

    Sequence good(*machine, {inc, inc, inc});
    ASSERT_TRUE(machine->run(good));
    EXPECT_EQ(good.log, (std::vector<std::string>{"before 0", "after 0 = 1", "before 1", "after 1 = 11", "before 2",
                                                   "after 2 = 21"}));

    Sequence broken(*machine, {inc, bad, inc});
    auto r = machine->run(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FaultKind::stack_unbalanced);
    EXPECT_EQ(r.error().function, "second");
    EXPECT_EQ(broken.log, (std::vector<std::string>{"before 0", "after 0 = 1", "before 1"}));
}

}  // namespace

// The instruction count is exact whatever ends a block: every instruction
// that starts is counted once (the stubs' `ret` too), a budget of n lets
// exactly n run and stops before the next one, a fault counts the faulting
// instruction, and rdtsc reads the count up to itself.
TEST_F(MachineTest, InstructionCountIsExactAtBudgetsFaultsAndTheClock) {
    // mov ecx,5; L: dec ecx; jnz L; rdtsc; ret -- 13 instructions, the
    // counter read at the 12th.
    const auto f = put(0x200, {0xB9, 0x05, 0x00, 0x00, 0x00, 0x49, 0x75, 0xFD, 0x0F, 0x31, 0xC3});
    auto before = machine->instructions();
    auto r = machine->call({.name = "loop", .address = f, .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->instructions, 13u);
    EXPECT_EQ(machine->instructions() - before, 13u);
    EXPECT_EQ(r->eax, static_cast<std::uint32_t>(time_stamp(before + 12)));

    struct Budget {
        std::uint64_t budget;
        std::uint32_t pc;    // the first instruction over it
        std::uint32_t ecx;
    };
    for (const Budget& b : {Budget{1, f + 5, 5}, Budget{5, f + 5, 3}, Budget{6, f + 6, 2}, Budget{11, f + 8, 0},
                            Budget{12, f + 10, 0}}) {
        before = machine->instructions();
        auto over = machine->call({.name = "loop", .address = f, .returns = Returns::int32, .budget = b.budget});
        ASSERT_FALSE(over) << b.budget;
        EXPECT_EQ(over.error().kind, FaultKind::budget_exceeded) << b.budget;
        EXPECT_EQ(over.error().pc, b.pc) << b.budget;
        ASSERT_TRUE(over.error().registers);
        EXPECT_EQ(over.error().registers->ecx, b.ecx) << b.budget;
        EXPECT_EQ(machine->instructions() - before, b.budget + 1) << b.budget;
    }
    auto exact = machine->call({.name = "loop", .address = f, .returns = Returns::int32, .budget = 13});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->instructions, 13u);

    // mov ecx,5; mov eax,[0]; ret -- faults at its second instruction.
    const auto bad = put(0x300, {0xB9, 0x05, 0x00, 0x00, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00, 0xC3});
    before = machine->instructions();
    auto fault = machine->call({.name = "bad", .address = bad});
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().pc, bad + 5);
    EXPECT_EQ(machine->instructions() - before, 2u);
    r = machine->call({.name = "loop", .address = f, .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->eax, static_cast<std::uint32_t>(time_stamp(before + 2 + 12)));

    // mov eax,stub; call eax; ret -- the stub's `ret` is an instruction.
    auto stub = machine->add_stub({.name = "Nop", .arg_count = 0, .handler = [](StubCall&) { return 7u; }});
    ASSERT_TRUE(stub);
    std::vector<std::uint8_t> code = {0xB8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(*stub >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xD0, 0xC3});
    const auto calls = put(0x400, code);
    r = machine->call({.name = "calls", .address = calls, .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->eax, 7u);
    EXPECT_EQ(r->instructions, 4u);

    // Three calls in one run: each counts its own.
    // mov eax,[esp+4]; ret 4
    const auto first = put(0x500, {0x8B, 0x44, 0x24, 0x04, 0xC2, 0x04, 0x00});
    Sequence sequence(*machine, {first, first, first});
    before = machine->instructions();
    ASSERT_TRUE(machine->run(sequence));
    EXPECT_EQ(machine->instructions() - before, 6u);
}

// The write guard: with a watcher set, a guest write reaches it only where
// the running code's scope does not open the memory to it; such a write is
// still made, and writes to read-only or unmapped memory fault as before.
TEST_F(MachineTest, WriteWatchSeesOnlyWritesOutsideTheRunningCodesScope) {
    static constexpr std::uint32_t kOpen = 0x00500000, kOther = 0x00501000, kReadOnly = 0x00502000, kUnmapped = 0x00503000;
    ASSERT_TRUE(machine->map(kOpen, 0x1000, kRead | kWrite, "open data"));
    ASSERT_TRUE(machine->map(kOther, 0x1000, kRead | kWrite, "other data"));
    ASSERT_TRUE(machine->map(kReadOnly, 0x1000, kRead, "read-only data"));
    // All code may write the stack; code in the first half of the page
    // kOpen too, and bytes 0x100 to 0x200 of the page kOther.
    machine->set_write_scope([](std::uint32_t pc) {
        WriteScope s{.open = {{kStackBase, kStackBase + kStackSize}}};
        if (pc >= kCode && pc < kCode + 0x800) {
            s.code_begin = kCode;
            s.code_end = kCode + 0x800;
            s.open.emplace_back(kOpen, kOpen + 0x1000);
            s.open.emplace_back(kOther + 0x100, kOther + 0x200);
        }
        return s;
    });
    struct Seen {
        std::uint32_t pc, address, size;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    const int watch = machine->add_write_watch([&](std::uint32_t pc, std::uint32_t a, std::uint32_t n) { seen.push_back({pc, a, n}); });
    auto store = [](std::uint32_t address, std::uint32_t value) {
        std::vector<std::uint8_t> code = {0xC7, 0x05};   // mov dword [address], value
        for (std::uint32_t v : {address, value})
            for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return code;
    };
    // The second half's function, called from the first half's.
    std::vector<std::uint8_t> outside = store(kOpen + 8, 3);
    outside.push_back(0xC3);
    const std::uint32_t callee = put(0x800, outside);
    struct Case {
        const char* what;
        std::uint32_t address;
        std::optional<FaultKind> fault;
        bool seen;
    };
    const Case cases[] = {
        {"its open memory", kOpen, std::nullopt, false},
        {"memory its scope leaves closed", kOther + 4, std::nullopt, true},
        {"the part of a page its scope opens", kOther + 0x100, std::nullopt, false},
        {"the end of that part", kOther + 0x1FC, std::nullopt, false},
        {"across the end of that part", kOther + 0x1FE, std::nullopt, true},
        {"unaligned, where it leaves closed", kOther + 0x3FE, std::nullopt, true},
        {"read-only memory", kReadOnly, FaultKind::write_protected, true},
        {"an unmapped page", kUnmapped, FaultKind::write_unmapped, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        const std::uint32_t f = put(0, [&] { auto code = store(c.address, 0x11223344); code.push_back(0xC3); return code; }());
        auto r = machine->call({.name = "writer", .address = f});
        if (c.fault) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.fault);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*machine->read_as<std::uint32_t>(c.address), 0x11223344u);
        }
        EXPECT_EQ(seen, (c.seen ? std::vector<Seen>{{f, c.address, 4}} : std::vector<Seen>{}));
    }

    // Code outside the scope's code, reached without the host: its write to
    // the memory open to its caller is seen, and made.
    seen.clear();
    std::vector<std::uint8_t> caller = store(kOpen + 4, 2);
    caller.push_back(0xB8);   // mov eax, callee; call eax; ret
    for (int i = 0; i < 4; ++i) caller.push_back(static_cast<std::uint8_t>(callee >> (8 * i)));
    caller.insert(caller.end(), {0xFF, 0xD0, 0xC3});
    ASSERT_TRUE(machine->call({.name = "caller", .address = put(0, caller)}));
    EXPECT_EQ(seen, (std::vector<Seen>{{callee, kOpen + 8, 4}}));
    EXPECT_EQ(*machine->read_as<std::uint32_t>(kOpen + 4), 2u);
    EXPECT_EQ(*machine->read_as<std::uint32_t>(kOpen + 8), 3u);

    // Without watchers, nothing is withheld.
    machine->remove_write_watch(watch);
    seen.clear();
    ASSERT_TRUE(machine->call({.name = "writer", .address = put(0, [&] { auto code = store(kOther, 5); code.push_back(0xC3); return code; }())}));
    EXPECT_EQ(*machine->read_as<std::uint32_t>(kOther), 5u);
    EXPECT_TRUE(seen.empty());
}

// Host reads and writes are copies through the machine's own page look-up:
// they run across adjacent regions, and one that reaches an unmapped page
// fails whole, changing nothing.
TEST_F(MachineTest, HostAccessSpansRegionsAndFailsWhole) {
    ASSERT_TRUE(machine->map(0x00500000, 0x1000, kRead | kWrite, "first"));
    ASSERT_TRUE(machine->map(0x00501000, 0x1000, kRead, "second"));
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(machine->write(0x00500ffc, bytes));
    std::vector<std::uint8_t> back(8);
    ASSERT_TRUE(machine->read(0x00500ffc, back));
    EXPECT_EQ(back, bytes);
    EXPECT_FALSE(machine->write(0x00501ffc, bytes));
    EXPECT_FALSE(machine->read(0x00501ffc, back));
    std::vector<std::uint8_t> kept(4);
    ASSERT_TRUE(machine->read(0x00501ffc, kept));
    EXPECT_EQ(kept, std::vector<std::uint8_t>(4, 0));
    ASSERT_TRUE(machine->write(0x00501ff0, std::vector<std::uint8_t>(16, 'a')));
    EXPECT_FALSE(machine->read_string(0x00501ff0));   // no end before the unmapped page
    EXPECT_EQ(machine->region_name(0x00501000), "second");
    EXPECT_EQ(machine->region_name(0x00502000), "");
}
// A host access fails only at an address that leads nowhere, which the
// module supplied: its error is the module's failure (exit 1), never
// panelhost's own (3). The host's own stub page filling up stays internal.
TEST_F(MachineTest, HostAccessThatFailsIsTheModulesFailureAndTheStubPageIsTheHosts) {
    ASSERT_TRUE(machine->map(0x00500000, 0x1000, kRead | kWrite, "data"));
    ASSERT_TRUE(machine->write(0x00500ff0, std::vector<std::uint8_t>(16, 'a')));
    std::vector<std::uint8_t> bytes(8);
    auto error_of = [](const auto& r) { return r ? std::optional<panelhost::Error>() : r.error(); };
    const std::pair<const char*, std::optional<panelhost::Error>> cases[] = {
        {"read unmapped", error_of(machine->read(0x00001234, bytes))},
        {"read off the region's end", error_of(machine->read(0x00500ffc, bytes))},
        {"write unmapped", error_of(machine->write(0x00001234, bytes))},
        {"read_as unmapped", error_of(machine->read_as<double>(0x00001234))},
        {"string unmapped", error_of(machine->read_string(0x00001234))},
        {"string running off its region", error_of(machine->read_string(0x00500ff0))},
        {"string longer than asked", error_of(machine->read_string(0x00500ff0, 8))},
    };
    for (const auto& [what, error] : cases) {
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(panelhost::exit_code(error->kind), panelhost::ExitCode::module_failed) << what << ": " << error->message;
    }

    panelhost::Result<std::uint32_t> stub = 0u;
    for (int i = 0; i < 4096 && stub; ++i) stub = machine->add_stub({.name = "filler"});
    ASSERT_FALSE(stub);
    EXPECT_EQ(stub.error().message, "the stub page is full");
    EXPECT_EQ(panelhost::exit_code(stub.error().kind), panelhost::ExitCode::host_failed);
}

// An image's runs share engine mappings where the engine sees them alike;
// each still keeps its own protection, also after part of it changes.
TEST_F(MachineTest, RunsOfOneImageKeepTheirOwnProtections) {
    constexpr std::uint32_t kImage = 0x00600000;
    const PageRun runs[] = {{0x0000, 0x1000, kRead}, {0x1000, 0x1000, kRead | kExec}, {0x2000, 0x1000, kRead | kWrite},
                            {0x3000, 0x1000, kRead}, {0x4000, 0x1000, kRead | kWrite}};
    ASSERT_TRUE(machine->map_runs(kImage, 0x5000, runs, "image"));
    auto call = [&](std::uint32_t address) {
        return machine->call({.name = "probe", .address = address, .returns = Returns::int32, .budget = 1000});
    };
    // mov dword [addr], 7; ret
    auto store = [&](std::uint32_t at, std::uint32_t target) {
        std::vector<std::uint8_t> code = {0xC7, 0x05};
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
        code.insert(code.end(), {7, 0, 0, 0, 0xC3});
        EXPECT_TRUE(machine->write(at, code));
        return call(at);
    };
    ASSERT_TRUE(store(kImage + 0x1000, kImage + 0x2010));
    ASSERT_TRUE(store(kImage + 0x1100, kImage + 0x4010));
    EXPECT_EQ(machine->read_as<std::uint32_t>(kImage + 0x2010).value_or(0), 7u);
    EXPECT_EQ(machine->read_as<std::uint32_t>(kImage + 0x4010).value_or(0), 7u);
    auto denied = store(kImage + 0x1200, kImage + 0x3010);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, FaultKind::write_protected);
    EXPECT_EQ(denied.error().address, kImage + 0x3010);
    auto header = store(kImage + 0x1300, kImage + 0x0010);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind, FaultKind::write_protected);
    ASSERT_TRUE(machine->write(kImage + 0x2100, std::vector<std::uint8_t>{0xC3}));
    auto data_run = call(kImage + 0x2100);
    ASSERT_FALSE(data_run);
    EXPECT_EQ(data_run.error().kind, FaultKind::fetch_protected);

    // One page of the shared mapping made writable: the others keep theirs,
    // and every page keeps its bytes.
    ASSERT_TRUE(machine->protect(kImage + 0x3000, 0x1000, kRead | kWrite));
    ASSERT_TRUE(store(kImage + 0x1400, kImage + 0x3010));
    EXPECT_EQ(machine->read_as<std::uint32_t>(kImage + 0x3010).value_or(0), 7u);
    EXPECT_EQ(machine->read_as<std::uint32_t>(kImage + 0x2010).value_or(0), 7u);
    auto still = store(kImage + 0x1500, kImage + 0x0010);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().kind, FaultKind::write_protected);
    ASSERT_TRUE(store(kImage + 0x1600, kImage + 0x4020));

    ASSERT_TRUE(machine->unmap_range(kImage, 0x5000));
    EXPECT_TRUE(machine->is_free(kImage, 0x5000));
    std::uint32_t args[] = {kImage + 0x2010};
    // mov eax, [esp+4]; mov eax, [eax]; ret 4
    auto load = put(0, {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00, 0xC2, 0x04, 0x00});
    auto gone = machine->call({.name = "load", .address = load, .args = args, .returns = Returns::int32});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, FaultKind::read_unmapped);
}

// Code unmapped and the range mapped again: what runs there is what the new
// mapping holds (zeros: `add [eax], al` faults at its first byte), never
// the translation of the old bytes.
TEST_F(MachineTest, UnmappedCodeLeavesNoTranslationBehind) {
    auto add = put(0, kAdd);
    std::uint32_t args[] = {40, 2};
    ASSERT_TRUE(machine->call({.name = "add", .address = add, .args = args, .returns = Returns::int32}));
    ASSERT_TRUE(machine->unmap(kCode, 0x1000));
    ASSERT_TRUE(machine->map(kCode, 0x1000, kRead | kExec, "code"));
    auto again = machine->call({.name = "add", .address = add, .args = args, .returns = Returns::int32});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().pc, kCode);
}

// An image's headers share the engine mapping of the code after them; a
// jump into them faults as a jump into read-only memory of its own does,
// before any of it runs.
TEST_F(MachineTest, RunningAnImagesHeadersFaultsLikeAnyReadOnlyPage) {
    constexpr std::uint32_t kImage = 0x00600000, kLone = 0x00700000;
    const PageRun runs[] = {{0x0000, 0x1000, kRead}, {0x1000, 0x1000, kRead | kExec}, {0x2000, 0x1000, kRead | kWrite}};
    ASSERT_TRUE(machine->map_runs(kImage, 0x3000, runs, "image"));
    ASSERT_TRUE(machine->map(kLone, 0x1000, kRead, "lone"));
    // Both hold `inc eax; ret`, which must not run.
    ASSERT_TRUE(machine->write(kImage + 0x10, std::vector<std::uint8_t>{0x40, 0xC3}));
    ASSERT_TRUE(machine->write(kLone + 0x10, std::vector<std::uint8_t>{0x40, 0xC3}));
    std::vector<Fault> faults;
    std::vector<std::uint64_t> counts;
    for (std::uint32_t target : {kImage + 0x10, kLone + 0x10}) {
        // mov eax, 5; mov ecx, target; jmp ecx
        std::vector<std::uint8_t> code = {0xB8, 5, 0, 0, 0, 0xB9};
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(target >> (8 * i)));
        code.insert(code.end(), {0xFF, 0xE1});
        auto jump = put(0x300, code);
        const std::uint64_t before = machine->instructions();
        auto r = machine->call({.name = "jump", .address = jump, .returns = Returns::int32});
        ASSERT_FALSE(r);
        faults.push_back(r.error());
        counts.push_back(machine->instructions() - before);
    }
    for (const Fault& f : faults) {
        EXPECT_EQ(f.kind, FaultKind::fetch_protected) << f.message();
        EXPECT_EQ(f.pc, f.address);
        ASSERT_TRUE(f.registers);
        EXPECT_EQ(f.registers->eax, 5u);   // `inc eax` never ran
        EXPECT_EQ(f.registers->eip, f.pc);
    }
    EXPECT_EQ(faults[0].pc, kImage + 0x10);
    EXPECT_EQ(faults[1].pc, kLone + 0x10);
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(faults[0].registers->eflags, faults[1].registers->eflags);
}

// A machine that ends leaves its engine to the next one, which must find
// nothing of it: memory, registers and translated code are as new.
TEST(MachineEngines, ANewMachineSeesNothingOfTheLastOne) {
    {
        auto m = Machine::create();
        ASSERT_TRUE(m) << m.error().message;
        Machine& first = **m;
        ASSERT_TRUE(first.map(kCode, 0x1000, kRead | kExec, "code"));
        ASSERT_TRUE(first.map(0x00500000, 0x1000, kRead | kWrite, "data"));
        // mov eax, 0xdeadbeef; movd xmm0, eax; mov [0x20800], eax;
        // mov [0x500000], eax; push eax; pop eax; ret
        const std::vector<std::uint8_t> code = {0xB8, 0xEF, 0xBE, 0xAD, 0xDE, 0x66, 0x0F, 0x6E, 0xC0, 0xA3, 0x00,
                                                0x08, 0x02, 0x00, 0xA3, 0x00, 0x00, 0x50, 0x00, 0x50, 0x58, 0xC3};
        ASSERT_TRUE(first.write(kCode, code));
        auto r = first.call({.name = "first", .address = kCode, .returns = Returns::int32});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->eax, 0xDEADBEEFu);
        EXPECT_EQ(first.read_as<std::uint32_t>(kHostDataBase + 0x800).value_or(0), 0xDEADBEEFu);
    }
    auto m = Machine::create();
    ASSERT_TRUE(m) << m.error().message;
    Machine& second = **m;
    EXPECT_EQ(second.instructions(), 0u);
    EXPECT_TRUE(second.is_free(kCode, 0x1000));
    EXPECT_TRUE(second.is_free(0x00500000, 0x1000));
    EXPECT_EQ(second.read_as<std::uint32_t>(kHostDataBase + 0x800).value_or(1), 0u);
    std::vector<std::uint8_t> stack_top(256);
    ASSERT_TRUE(second.read(kStackBase + kStackSize - 256, stack_top));
    EXPECT_EQ(stack_top, std::vector<std::uint8_t>(256, 0));

    // The same address mapped again and never written holds zeros, not the
    // last machine's code: `add [eax], al` faults at its first byte.
    ASSERT_TRUE(second.map(kCode, 0x1000, kRead | kExec, "code"));
    auto zeros = second.call({.name = "zeros", .address = kCode, .returns = Returns::int32});
    ASSERT_FALSE(zeros);
    EXPECT_EQ(zeros.error().pc, kCode);
    // movd eax, xmm0; ret: the vector registers start clear.
    ASSERT_TRUE(second.write(kCode + 0x100, std::vector<std::uint8_t>{0x66, 0x0F, 0x7E, 0xC0, 0xC3}));
    auto xmm = second.call({.name = "xmm", .address = kCode + 0x100, .returns = Returns::int32});
    ASSERT_TRUE(xmm) << xmm.error().message();
    EXPECT_EQ(xmm->eax, 0u);
}

// The stub page of a reused engine: a slot whose bytes changed runs its new
// bytes, a slot no longer in use is int3 again.
TEST(MachineEngines, TheLastMachinesStubsDoNotRun) {
    std::uint32_t second_slot = 0;
    {
        auto m = Machine::create();
        ASSERT_TRUE(m) << m.error().message;
        auto one = (*m)->add_stub({.name = "one", .arg_count = 1, .handler = [](StubCall&) { return 11u; }});
        auto two = (*m)->add_stub({.name = "two", .arg_count = 0, .handler = [](StubCall&) { return 22u; }});
        ASSERT_TRUE(one && two);
        second_slot = *two;
        std::uint32_t args[] = {5};
        auto r1 = (*m)->call({.name = "one", .address = *one, .args = args, .returns = Returns::int32});
        auto r2 = (*m)->call({.name = "two", .address = *two, .returns = Returns::int32});
        ASSERT_TRUE(r1 && r2);
        EXPECT_EQ(r1->eax, 11u);
        EXPECT_EQ(r2->eax, 22u);
    }
    auto m = Machine::create();
    ASSERT_TRUE(m) << m.error().message;
    auto first = (*m)->add_stub({.name = "first", .arg_count = 2, .handler = [](StubCall&) { return 33u; }});
    ASSERT_TRUE(first);
    std::uint32_t args[] = {5, 6};
    auto r = (*m)->call({.name = "first", .address = *first, .args = args, .returns = Returns::int32});
    ASSERT_TRUE(r) << r.error().message();   // ret 8, not the last machine's ret 4
    EXPECT_EQ(r->eax, 33u);
    auto gone = (*m)->call({.name = "gone", .address = second_slot, .returns = Returns::int32});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, FaultKind::interrupt) << gone.error().message();
}

namespace {

// A stub's view of its caller's stack and of strings in guest memory: the
// arguments come from one copy, and strings read into the handler's own
// buffer read exactly what read_string() reads.
TEST_F(MachineTest, StubCallsReadArgumentsAndStringsAsTheMachineReadsThem) {
    constexpr std::uint32_t kData = 0x00500000;   // one page; the next is unmapped
    ASSERT_TRUE(machine->map(kData, 0x1000, kRead | kWrite, "data"));
    const StubEntry stub{.name = "Reader", .arg_count = 2};

    // The whole block readable: return address and both arguments.
    const std::uint32_t words[] = {0x00400010, 0x11111111, 0x22222222};
    ASSERT_TRUE(machine->write_as(kData + 0x100, words));
    StubCall whole(*machine, kData + 0x100, stub);
    EXPECT_EQ(whole.return_address(), 0x00400010u);
    EXPECT_EQ(whole.arg(0), 0x11111111u);
    EXPECT_EQ(whole.arg(1), 0x22222222u);
    // The stack runs off the mapping: what can be read is, the rest is 0.
    ASSERT_TRUE(machine->write_as(kData + 0xFF8, std::array<std::uint32_t, 2>{0x00400020, 0x33333333}));
    StubCall edge(*machine, kData + 0xFF8, stub);
    EXPECT_EQ(edge.return_address(), 0x00400020u);
    EXPECT_EQ(edge.arg(0), 0x33333333u);
    EXPECT_EQ(edge.arg(1), 0u);

    auto put_text = [&](std::uint32_t at, const std::string& bytes) {
        ASSERT_TRUE(machine->write(at, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    };
    put_text(kData + 0x200, std::string("GaugeSound") + '\0');
    put_text(kData + 0x300, std::string(255, 'a') + '\0');
    put_text(kData + 0x500, std::string(256, 'b') + '\0');
    put_text(kData + 0xFF0, std::string(15, 'c') + '\0');   // ends on the page's last byte
    put_text(kData + 0xE00, std::string(0x200, 'd'));         // runs into the unmapped page
    put_text(kData + 0x700, std::string("\x1b[2J\xff") + '\0');
    struct Case {
        std::uint32_t address;
        std::size_t room;
    } cases[] = {{kData + 0x200, 256}, {kData + 0x200, 11},  {kData + 0x200, 10},  {kData + 0x300, 256},
                 {kData + 0x500, 256}, {kData + 0x500, 4096}, {kData + 0xFF0, 256}, {kData + 0xFF0, 16},
                 {kData + 0xE00, 4096}, {kData + 0x700, 64},  {0x10, 256},          {kData + 0x1000, 8}};
    for (const auto& c : cases) {
        std::vector<char> buffer(c.room);
        const auto view = whole.string(c.address, buffer);
        const auto expected = machine->read_string(c.address, c.room);
        ASSERT_EQ(view.has_value(), expected.has_value()) << std::hex << c.address << " room " << std::dec << c.room;
        if (view) {
            EXPECT_EQ(*view, *expected);
        }
    }
}

}  // namespace

namespace {

// The vetter's answers through its look-up cache: more blocks than the
// cache has slots, so that blocks share slots; a forgotten block is
// unknown until vetted again, a block vetted again at another size answers
// only for that size.
TEST(VetterLookUp, AnswersForEveryBlockThroughItsCacheAndForgetsWhatChanged) {
    auto made = Vetter::create();
    ASSERT_TRUE(made) << made.error().message;
    Vetter& vetter = **made;
    const std::uint8_t code[] = {0x90, 0x90, 0xC3};   // nop; nop; ret
    constexpr std::uint32_t kBase = 0x01000000, kBlocks = 4096, kStride = 0x40;
    for (std::uint32_t i = 0; i < kBlocks; ++i) ASSERT_FALSE(vetter.vet(kBase + i * kStride, code));
    auto all_vetted = [&](std::uint32_t from, std::uint32_t to, bool expected) {
        for (std::uint32_t i = from; i < to; ++i) {
            const std::uint32_t at = kBase + i * kStride;
            if (vetter.vetted(at, 3) != expected) return false;
            if (vetter.vetted(at, 2)) return false;   // never for another size
        }
        return true;
    };
    for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(all_vetted(0, kBlocks, true)) << "pass " << pass;
    EXPECT_FALSE(vetter.vetted(kBase + 1, 3));

    // The first half changes: those blocks are unknown, the others not.
    vetter.forget(kBase, std::uint64_t{kBlocks / 2} * kStride);
    EXPECT_TRUE(all_vetted(0, kBlocks / 2, false));
    EXPECT_TRUE(all_vetted(kBlocks / 2, kBlocks, true));

    // Vetted again at another size (a block that now ends elsewhere).
    ASSERT_FALSE(vetter.vet(kBase, std::span(code + 1, 2)));
    EXPECT_TRUE(vetter.vetted(kBase, 2));
    EXPECT_FALSE(vetter.vetted(kBase, 3));
}

}  // namespace
