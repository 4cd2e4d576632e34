// What Unicorn itself costs per guest instruction, without panelhost: the
// floor under an update cycle. A 32-bit loop whose body is 64 equal
// instructions runs 1,000 times in a bare engine, one uc_emu_start per run
// (the counter, the branch and the push rows' stack reset add 2-3
// instructions per 64):
//
//   Insn/alu      add eax, 1                         (no memory access)
//   Insn/load     mov eax, [data]                    (a load from a RAM page)
//   Insn/store    mov [data], eax                    (a store to a RAM page)
//   Insn/push     push eax                           (a store to the stack)
//
// each with no hook, with a code hook on every instruction (what counting
// instructions exactly costs), with a write hook over all memory (what
// judging every store in a hook costs), and with the data and stack pages
// over host memory made read-only, a write-protection hook making each
// store itself (how panelhost's machine keeps stores off Unicorn's
// not-dirty path). The store rows also run with 64 more mapped regions
// beside the data page, since every store searches the region list.
//
// Per instruction, minus the alu row, this is what a load or a store costs
// the engine. An update cycle's floor is about its stores times the store
// cost plus its instructions times the code hook's cost.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t kCode = 0x100000;
constexpr std::uint64_t kData = 0x200000;
constexpr std::uint64_t kStack = 0x300000;
constexpr std::uint64_t kExtra = 0x400000;
constexpr int kBody = 64;
constexpr std::uint32_t kLoops = 1000;
constexpr int kInstructions = kBody * kLoops;

enum Kind { kAlu, kLoad, kStore, kPush };
enum Hooks { kNoHook, kCodeHook, kWriteHook, kStoreHook };

std::vector<std::uint8_t> code_of(Kind kind) {
    std::vector<std::uint8_t> code = {0xb9};   // mov ecx, kLoops
    for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(kLoops >> (8 * b)));
    const std::size_t loop = code.size();
    for (int i = 0; i < kBody; ++i) {
        const std::uint32_t at = kData + static_cast<std::uint32_t>(i) * 4;
        switch (kind) {
        case kAlu: code.insert(code.end(), {0x83, 0xc0, 0x01}); break;
        case kLoad:
        case kStore:
            code.push_back(kind == kLoad ? 0xa1 : 0xa3);
            for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(at >> (8 * b)));
            break;
        case kPush: code.push_back(0x50); break;
        }
    }
    if (kind == kPush) code.insert(code.end(), {0x81, 0xc4, 0x00, 0x01, 0x00, 0x00});   // add esp, 256
    code.push_back(0x49);   // dec ecx
    const auto back = static_cast<std::int32_t>(loop) - static_cast<std::int32_t>(code.size() + 6);
    code.insert(code.end(), {0x0f, 0x85});   // jnz loop
    for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(back) >> (8 * b)));
    return code;
}

void count(uc_engine*, std::uint64_t, std::uint32_t, void* user) { ++*static_cast<std::uint64_t*>(user); }
void on_write(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
    ++*static_cast<std::uint64_t*>(user);
}

// The store a write-protection fault stands for, made in host memory.
struct HostPages {
    alignas(4096) std::uint8_t data[0x1000];
    alignas(4096) std::uint8_t stack[0x10000];
};
bool on_protected_store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    auto* pages = static_cast<HostPages*>(user);
    std::uint8_t* at = address >= kStack ? pages->stack + (address - kStack) : pages->data + (address - kData);
    std::memcpy(at, &value, static_cast<std::size_t>(size));
    return true;
}

void BM_Insn(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto hooks = static_cast<Hooks>(state.range(1));
    const auto extra_regions = static_cast<int>(state.range(2));
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) {
        state.SkipWithError("uc_open failed");
        return;
    }
    const auto code = code_of(kind);
    uc_mem_map(uc, kCode, 0x4000, UC_PROT_READ | UC_PROT_EXEC);
    auto pages = std::make_unique<HostPages>();
    if (hooks == kStoreHook) {
        uc_mem_map_ptr(uc, kData, 0x1000, UC_PROT_READ | UC_PROT_WRITE, pages->data);
        uc_mem_map_ptr(uc, kStack, 0x10000, UC_PROT_READ | UC_PROT_WRITE, pages->stack);
        uc_mem_protect(uc, kData, 0x1000, UC_PROT_READ);
        uc_mem_protect(uc, kStack, 0x10000, UC_PROT_READ);
    } else {
        uc_mem_map(uc, kData, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
        uc_mem_map(uc, kStack, 0x10000, UC_PROT_READ | UC_PROT_WRITE);
    }
    for (int i = 0; i < extra_regions; ++i)
        uc_mem_map(uc, kExtra + static_cast<std::uint64_t>(i) * 0x2000, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
    uc_mem_write(uc, kCode, code.data(), code.size());
    std::uint64_t seen = 0;
    uc_hook hook = 0;
    if (hooks == kCodeHook) uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&count), &seen, 1, 0);
    if (hooks == kWriteHook) uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_write), &seen, 1, 0);
    if (hooks == kStoreHook)
        uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&on_protected_store), pages.get(), 1, 0);
    const std::uint32_t top = kStack + 0x10000 - 16;
    for (auto _ : state) {
        uc_reg_write(uc, UC_X86_REG_ESP, &top);
        if (uc_emu_start(uc, kCode, kCode + code.size(), 0, 0) != UC_ERR_OK) {
            state.SkipWithError("the guest code faulted");
            break;
        }
    }
    benchmark::DoNotOptimize(seen);
    state.counters["per_insn"] = benchmark::Counter(static_cast<double>(state.iterations()) * kInstructions,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    uc_close(uc);
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "hooks", "regions"});
    for (int kind : {kAlu, kLoad, kStore, kPush})
        for (int hooks : {kNoHook, kCodeHook, kWriteHook}) b->Args({kind, hooks, 0});
    b->Args({kStore, kStoreHook, 0});
    b->Args({kPush, kStoreHook, 0});
    b->Args({kStore, kNoHook, 64});
    b->Args({kPush, kNoHook, 64});
}

BENCHMARK(BM_Insn)->Apply(arguments)->Name("Insn");

}  // namespace
