// The machine's engine, used again: by the same machine after an image goes
// and another comes to the same address, and by the next machine of the
// thread after the last one ended (engine.h). Nothing of what
// went before may run: no translation of bytes no longer there, no hook of
// a machine no longer there.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"

// A namespace of its own: the suite's files may share one unity batch.
namespace engine_reuse_test {

using namespace panelhost::emu;

constexpr std::uint32_t kImage = 0x00600000;
constexpr std::uint32_t kCode = kImage + 0x1000;

std::unique_ptr<Machine> new_machine() {
    auto m = Machine::create();
    EXPECT_TRUE(m) << m.error().message;
    return m ? std::move(*m) : nullptr;
}

// mov eax, value; ret
std::vector<std::uint8_t> returns(std::uint32_t value) {
    return {0xB8, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24), 0xC3};
}

std::uint32_t run(Machine& m, std::uint32_t address) {
    auto r = m.call({.name = "probe", .address = address, .returns = Returns::int32, .budget = 1000});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->eax : 0;
}

// An image as the module table maps it: read-only headers, then code, in
// one engine mapping; `code`, when given, at the start of the code.
void map_image(Machine& m, const std::vector<std::uint8_t>& code = {}) {
    const PageRun runs[] = {{0x0000, 0x1000, kRead}, {0x1000, 0x1000, kRead | kExec}};
    ASSERT_TRUE(m.map_runs(kImage, 0x2000, runs, "image"));
    if (code.empty()) return;
    ASSERT_TRUE(m.write(kCode, code));
    m.invalidate_code(kImage, 0x2000);
}

// The image unmapped and another mapped at the same address, whose bytes
// are zeros (nothing written there): the zeros run, not the translation of
// the old bytes, whichever way the image went: whole, its code first
// (which splits the shared mapping), or with its machine (the next machine
// maps it on the same engine). `add [eax], al` with eax = 0 faults at the
// first byte, reading address 0.
TEST(EngineReuse, AnImageMappedAgainRunsItsNewBytes) {
    struct Case {
        const char* how;
        // Takes the image away; the machine to map the next one in.
        std::function<std::unique_ptr<Machine>(std::unique_ptr<Machine>)> unmap;
    };
    const Case cases[] = {
        {"the image whole",
         [](std::unique_ptr<Machine> m) {
             EXPECT_TRUE(m->unmap_range(kImage, 0x2000));
             return m;
         }},
        {"its code first",
         [](std::unique_ptr<Machine> m) {
             EXPECT_TRUE(m->unmap_range(kCode, 0x1000));
             EXPECT_TRUE(m->unmap_range(kImage, 0x2000));
             return m;
         }},
        {"with its machine",
         [](std::unique_ptr<Machine> m) {
             m.reset();
             return new_machine();   // on the engine the last one left
         }},
    };
    // Each case to its end, whatever the one before found.
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.how);
        auto m = new_machine();
        ASSERT_TRUE(m);
        map_image(*m, returns(1));
        ASSERT_EQ(run(*m, kCode), 1u);
        m = c.unmap(std::move(m));
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->is_free(kImage, 0x2000));
        map_image(*m);
        auto zeros = m->call({.name = "zeros", .address = kCode, .returns = Returns::int32, .budget = 1000});
        ASSERT_FALSE(zeros) << "the old bytes ran, returning " << zeros->eax;
        EXPECT_EQ(zeros.error().kind, FaultKind::read_unmapped) << zeros.error().message();
        EXPECT_EQ(zeros.error().pc, kCode);
        EXPECT_EQ(zeros.error().address, 0u);
        // Bytes written there run too.
        ASSERT_TRUE(m->write(kCode, returns(2)));
        EXPECT_EQ(run(*m, kCode), 2u);
    };
    for (const Case& c : cases) check(c);
}

// A code watch the last machine set and never removed: the next machine on
// the same engine runs the same address, and the watch must not fire (its
// callback belonged to a machine that is gone). The next machine's own
// watches still work.
TEST(EngineReuse, TheLastMachinesCodeWatchesDoNotFire) {
    int last_machines_watch = 0;
    {
        auto first = new_machine();
        ASSERT_TRUE(first);
        map_image(*first, returns(1));
        ASSERT_TRUE(first->add_code_watch(kCode, [&](std::uint32_t) { ++last_machines_watch; }));
        ASSERT_EQ(run(*first, kCode), 1u);
        ASSERT_EQ(last_machines_watch, 1);
    }
    auto next = new_machine();   // the engine the first one left
    ASSERT_TRUE(next);
    map_image(*next, returns(2));
    int own_watch = 0;
    ASSERT_TRUE(next->add_code_watch(kCode + 5, [&](std::uint32_t address) {
        EXPECT_EQ(address, kCode + 5);
        ++own_watch;
    }));
    EXPECT_EQ(run(*next, kCode), 2u);
    EXPECT_EQ(run(*next, kCode), 2u);
    EXPECT_EQ(last_machines_watch, 1);
    EXPECT_EQ(own_watch, 2);
}

}  // namespace engine_reuse_test
