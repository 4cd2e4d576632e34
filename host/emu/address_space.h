// A machine's guest memory: regions mapped into its engine with their
// protections over host memory of their own, the engine mappings that several
// regions share, host reads and writes (plain copies through the address
// space's own page look-up), strings, the host data region, and the write
// guard, which hands guest writes to the watchers by page protection. The
// code under changed bytes is told to the vetter, which checks it again.
//
// The fixed parts (stub page, host data, stack) are layout.h's; an engine
// that goes idle keeps them mapped, and the next address space takes them
// over (retire(), adopt()).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "emu/engine.h"
#include "emu/host_blocks.h"
#include "emu/layout.h"
#include "emu/vetter.h"

namespace panelhost::emu {

enum Perm : std::uint32_t { kRead = 1, kWrite = 2, kExec = 4 };

// Pages of an image with one protection: [offset, offset + size) from the
// image's start, Perm bits (AddressSpace::map_runs).
struct PageRun {
    std::uint32_t offset, size, perms;
};

// Called for the guest writes the write guard hands over (see
// AddressSpace::add_write_watch).
using WriteWatch = std::function<void(std::uint32_t pc, std::uint32_t address, std::uint32_t size)>;

// What the guest code at an address may write without its writes being
// handed to the write watchers: the code that shares the answer
// [code_begin, code_end), and the ranges [begin, end) open to it.
struct WriteScope {
    std::uint32_t code_begin = 0;
    std::uint64_t code_end = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> open;
};

class AddressSpace {
public:
    // Regions mapped into `engine`, whose code `vetter` vets.
    AddressSpace(Engine& engine, Vetter& vetter);
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // The fixed regions on a new engine (the stub page int3 throughout).
    Result<void> map_fixed();
    // The fixed regions of an engine that served another address space,
    // over the memory it kept (its stub page as that one left it).
    void adopt(KeptMemory kept);
    // Every region but the fixed ones unmapped, with its translated code,
    // and the pages of the host data and the stack given back: what an idle
    // engine keeps. Nothing when the fixed regions are no longer as mapped.
    std::optional<KeptMemory> retire();

    // ---- regions
    // Maps [address, address + size) (page-aligned) with Perm bits.
    Result<void> map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what);
    // Maps the adjacent runs, in order from `address` and covering
    // [address, address + size), each a region of its own named `what` with
    // its protection, over one block of host memory. Runs the engine sees
    // alike (read-only or read-execute; writable data is read-only to it)
    // share one engine mapping: mapping an image then costs a few region
    // transactions, not one per section.
    Result<void> map_runs(std::uint32_t address, std::uint32_t size, std::span<const PageRun> runs, std::string what);
    Result<void> unmap(std::uint32_t address, std::uint32_t size);
    // Unmaps every region that lies within [address, address + size).
    Result<void> unmap_range(std::uint32_t address, std::uint32_t size);
    Result<void> protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms);
    bool is_free(std::uint32_t address, std::uint64_t size) const;
    // A free, 64 KiB-aligned range in the image arena.
    Result<std::uint32_t> find_free(std::uint32_t size) const;
    // What is mapped at address ("" when nothing).
    std::string region_name(std::uint32_t address) const;
    // The host memory of the region mapped at `address` with exactly `size`
    // bytes, or null.
    std::uint8_t* host(std::uint32_t address, std::uint32_t size);
    // A mapped address whose region may not run, though its engine mapping
    // may let it (read-only pages sharing a mapping with the code after
    // them): a block starting there must fault as the engine faults a fetch.
    bool refuses_fetch(std::uint32_t address) const {
        const Page* p = page(address);
        return p && !(p->region->perms & kExec);
    }

    // ---- host access
    // A read or write fails only when its range is not mapped (protections
    // do not bind the host), and the host's own regions (stub page, host
    // data, stack) are mapped for the machine's whole life. So a failure
    // means an address the module supplied (a pointer in its records, an
    // argument it handed a host function) leads nowhere, and the error
    // carries the module's kind (malformed: exit 1, the module failed),
    // whoever calls. Deciding it here rather than at each caller means a
    // new caller reading a guest pointer cannot forget it; the few callers
    // that write the host's own regions say `internal` themselves.
    Result<void> read(std::uint32_t address, std::span<std::uint8_t> out) const;
    Result<void> write(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // A zero-terminated 8-bit string of at most max_length characters; one
    // that does not end within them is the module's too.
    Result<std::string> read_string(std::uint32_t address, std::size_t max_length) const;
    // The same string copied into `buffer` (at most buffer.size() bytes
    // before its NUL): a view of it, or nullopt when it cannot be read or
    // does not end within the buffer.
    std::optional<std::string_view> read_string(std::uint32_t address, std::span<char> buffer) const;
    // Host-owned guest memory (never freed; the host data region is small).
    // Only the host allocates, a fixed amount per host: the region running
    // out is panelhost's own failure (internal).
    Result<std::uint32_t> allocate(std::uint32_t size, std::uint32_t alignment);
    // After writing over code that already ran: its translations and its
    // vetting go.
    void invalidate_code(std::uint32_t address, std::uint32_t size);
    // The engine's translations of [address, address + size), which must be
    // mapped.
    void drop_translations(std::uint32_t address, std::uint32_t size);
    // The bytes under vetted code changed.
    void code_written(std::uint32_t address, std::uint32_t size) { vetter_.forget(address, size); }

    // ---- the write guard
    // Several watchers may watch guest writes; the id removes one. While any
    // is set, the write guard hands them every guest write that the running
    // code's scope (set_write_scope) does not open to it (the write is then
    // made), every write to read-only memory and to unmapped addresses (both
    // then faults, as without watchers). Writes to regions the scope opens
    // whole cost nothing extra; in a region it opens in part, a write within
    // an open range costs a look-up in the scope. Without a scope, every
    // guest write is handed over.
    int add_write_watch(WriteWatch watch);
    void remove_write_watch(int id);
    // The scope of the code at an address, asked again whenever code
    // outside the running scope's code begins to run, after memory is mapped
    // or unmapped, and after rescope() (the answers may have changed).
    void set_write_scope(std::function<WriteScope(std::uint32_t pc)> scope) {
        write_scope_ = std::move(scope);
        writer_known_ = false;
    }
    void rescope() { writer_known_ = false; }
    // A block of guest code at pc is about to run: the guard follows the
    // code that writes.
    void block_begins(std::uint32_t pc) {
        if (!guarding()) return;
        // A store's bytes made again come within its instruction.
        handed_ = {};
        // Code of another writer begins to run: the write guard follows it.
        if (!writer_known_ || pc - writer_.code_begin >= writer_.code_end - writer_.code_begin) set_writer(pc);
    }
    // A guest store the engine did not make (a page it maps without write
    // permission, or none): made here for writable data and for writable
    // code the guard withheld (true), a fault otherwise (false).
    bool guest_store(std::uint32_t address, std::uint32_t size, std::uint64_t value, bool unmapped);

private:
    // A mapped region over host memory of its own (a region split by
    // protect() shares it with its other pieces).
    struct Region {
        std::uint32_t size;
        std::uint32_t perms;                    // as the caller mapped it
        std::string what;
        std::shared_ptr<std::uint8_t> block;    // host memory, page aligned
        std::uint8_t* host = nullptr;           // the region's first byte in it
        // Writable data: Unicorn maps it read-only and the address space
        // makes its stores (guest_store).
        bool direct = false;
        bool open = true;                       // the write guard lets the running code write it unjudged
        bool withheld = false;                  // writable code whose write permission the guard withholds
    };
    // One entry of the page look-up: a guest page and its region.
    struct Page {
        std::uint32_t number = 0;
        std::uint32_t start = 0;                // the region's
        Region* region = nullptr;
    };

    // The mapped page holding address, or null (direct-mapped, before the
    // region map); forget_pages() after the regions change.
    const Page* page(std::uint32_t address) const;
    void forget_pages();
    // Both read_string()s: the string's bytes up to its NUL copied into
    // `buffer`, a region at a time (a string just before an unmapped page
    // still reads); its length, or why not.
    enum class CStringFault { unreadable, no_end };
    std::expected<std::size_t, CStringFault> copy_c_string(std::uint32_t address, std::span<char> buffer) const;
    Result<void> split_at(std::uint32_t address);
    // Regions sharing one engine mapping (map_runs) get a mapping each
    // again, before one of them changes alone: the engine cannot change
    // part of a mapping over host memory without copying it.
    Result<void> unshare(std::uint32_t address, std::uint64_t end);
    // Writable code keeps an engine mapping of its own (the write guard
    // changes its engine permissions); other regions can share one.
    static bool shares_mapping(const Region& region) { return !((region.perms & kWrite) && (region.perms & kExec)); }
    void watch_code_writes(std::uint32_t address, std::uint32_t size);
    static std::uint32_t engine_perms(const Region& region);
    int engine_map(std::uint32_t address, const Region& region);   // a uc_err
    // The write guard.
    bool guarding() const { return !write_watches_.empty(); }
    bool open_to_writer(std::uint32_t address, std::uint32_t size) const;
    void set_writer(std::uint32_t pc);
    void guard_regions();
    void judge_region(std::uint32_t address, Region& region) const;

    Engine& engine_;
    Vetter& vetter_;
    // Host memory for the regions, and the spare blocks.
    std::shared_ptr<HostBlocks> blocks_;
    // Regions by start, the page look-up, the host data region's next free
    // byte, and the write hooks on writable code (start -> size, hook).
    std::map<std::uint32_t, Region> regions_;
    // Engine mappings that hold several regions (start -> size); every
    // other region is an engine mapping of its own.
    std::map<std::uint32_t, std::uint32_t> shared_;
    mutable std::array<Page, 64> pages_{};
    std::uint32_t host_data_next_ = kHostDataBase;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> code_write_hooks_;
    // The write guard: the watchers, the host's scopes, the running code's.
    std::map<int, WriteWatch> write_watches_;
    int next_watch_ = 1;
    std::function<WriteScope(std::uint32_t)> write_scope_;
    WriteScope writer_;
    bool writer_known_ = false;
    // The last unaligned store handed to the watchers in the running block:
    // the engine makes it again a byte at a time, and those bytes are not
    // handed over again.
    struct HandedStore {
        std::uint32_t pc = 0, address = 0, size = 0;
    } handed_{};
};

}  // namespace panelhost::emu
