// The one walk over a gauge's records as they lie in guest memory: the
// element tree from its root, in drawing order, and the mouse-area list.
// The panel host walks them in the running machine; the validator walks
// them in the file's image without running anything. Both use this code,
// with one set of limits.
//
// The records are the module's, so nothing in them is trusted: every read
// may fail, the tree may loop or share a child, a list may have no end.
// Each such thing is a Problem with the address it concerns; the walk goes
// on where it can and says whether it saw the whole tree.
//
// `Memory` is any source with
//   template <class T> std::optional<T> read(std::uint32_t address) const;
//   std::optional<std::string> c_string(std::uint32_t address, std::size_t max) const;
// (MachineMemory below for a running machine; the validator's ImageMemory
// for a file.)
#pragma once

#include <gauge/records.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "emu/machine.h"
#include "records/names.h"

namespace panelhost::records {

namespace guest = gauge::guest;

// Bounds on walks over records the module controls, so that a tree with a
// loop or a list without its end is a problem, not a hang.
inline constexpr std::size_t kMaxElements = 256;
inline constexpr std::uint32_t kMaxDepth = 32;
inline constexpr std::size_t kMaxChildren = 64;
inline constexpr std::uint32_t kMaxTableRows = 1024;
inline constexpr std::size_t kMaxMouseRects = 256;
inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxFailureRecords = gauge::kMaxFailureRecords;

struct Problem {
    std::uint32_t address = 0;   // the record it concerns
    std::string what;            // one line, naming the record
};

struct WalkedElement {
    std::uint32_t address = 0;
    std::optional<std::size_t> parent;   // index of the parent in drawing order
    std::vector<std::size_t> children;   // indexes, in child-list order
    std::uint32_t depth = 0;
    guest::ElementHeader header{};
    std::optional<guest::NeedleElement> needle;
    std::optional<guest::IconElement> icon;
    std::vector<gauge::NonlinearityRow> table;   // a needle's rows, when they could be read
    std::vector<gauge::FailureRecord> failures;  // its failure list without the end record
};

struct ElementWalk {
    std::vector<WalkedElement> elements;   // drawing order: an element, then each child's subtree
    std::vector<Problem> problems;
    bool complete = true;                  // every element was reached and read
};

struct WalkedMouseRect {
    std::uint32_t address = 0;
    guest::MouseRect record{};
    std::optional<std::string> tooltip;    // a tooltip record's text
    // Parent and child records: the parent record they lie in (its index in
    // the list), and how many parents enclose them.
    std::optional<std::size_t> parent;
    std::uint32_t depth = 0;
    // A parent whose box is all zero: it stands for the whole gauge.
    bool whole_gauge = false;
    // A parent or child record: an area that can take pointer actions.
    bool area() const { return record.type == gauge::kMouseParent || record.type == gauge::kMouseChild; }
};

struct MouseWalk {
    std::vector<WalkedMouseRect> rects;    // up to and including the end record
    std::vector<Problem> problems;
};

struct FailureWalk {
    std::vector<gauge::FailureRecord> records;   // without the end record
    std::vector<Problem> problems;
};

// The failure list at `list` (0: none) of `who` ("the needle element at
// 0x..."), up to its all-zero end record. Faults: a record that cannot be
// read, key 0 with an action, an action the host does not know, a key named
// twice, no end within kMaxFailureRecords records.
template <class Memory> FailureWalk walk_failures(const Memory& memory, std::uint32_t list, const std::string& who) {
    FailureWalk walk;
    if (list == 0) return walk;
    for (std::size_t i = 0; i < kMaxFailureRecords; ++i) {
        const std::uint32_t at = list + static_cast<std::uint32_t>(i * sizeof(gauge::FailureRecord));
        auto r = memory.template read<gauge::FailureRecord>(at);
        if (!r) {
            walk.problems.push_back({at, fmt::format("{}'s failure list at {} cannot be read at record {}, before its "
                                                     "end record", who, hex(list), i)});
            return walk;
        }
        if (r->key == 0) {
            if (r->action != 0)
                walk.problems.push_back({at, fmt::format("{}'s failure record {} has key 0 and action {}: key 0 is the "
                                                         "end record, which is all zero", who, i, r->action)});
            return walk;
        }
        if (!is_failure_action(r->action))
            walk.problems.push_back({at, fmt::format("{}'s failure record {} (key {}) has unknown action {} (known: {})",
                                                     who, i, r->key, r->action, known_failure_actions())});
        for (const auto& earlier : walk.records)
            if (earlier.key == r->key) {
                walk.problems.push_back({at, fmt::format("{}'s failure list names key {} twice", who, r->key)});
                break;
            }
        walk.records.push_back(*r);
    }
    walk.problems.push_back({list, fmt::format("{}'s failure list at {} has no end record within {} records", who,
                                               hex(list), kMaxFailureRecords)});
    return walk;
}

// The element tree below `root` (an element's address; 0: no element).
template <class Memory> ElementWalk walk_elements(const Memory& memory, std::uint32_t root) {
    ElementWalk walk;
    if (root == 0) return walk;
    std::set<std::uint32_t> seen;
    const auto problem = [&](std::uint32_t at, std::string what) {
        walk.problems.push_back({at, std::move(what)});
        walk.complete = false;
    };
    auto visit = [&](auto&& self, std::uint32_t address, std::optional<std::size_t> parent,
                     std::uint32_t depth) -> void {
        if (walk.elements.size() >= kMaxElements) {
            if (walk.complete) problem(address, fmt::format("more than {} elements: the tree is not plausible", kMaxElements));
            walk.complete = false;
            return;
        }
        if (depth > kMaxDepth) return problem(address, fmt::format("elements nested deeper than {}", kMaxDepth));
        if (!seen.insert(address).second)
            return problem(address, fmt::format("element {} is reached twice: the tree has a loop or a shared child",
                                                hex(address)));
        WalkedElement e;
        e.address = address;
        e.parent = parent;
        e.depth = depth;
        auto header = memory.template read<guest::ElementHeader>(address);
        if (!header) return problem(address, fmt::format("the element at {} cannot be read", hex(address)));
        e.header = *header;
        const std::string who = fmt::format("the {} element at {}", element_kind_name(header->kind), hex(address));
        switch (header->kind) {
        case gauge::kElementStaticImage: break;
        case gauge::kElementNeedle: {
            e.needle = memory.template read<guest::NeedleElement>(address);
            if (!e.needle) return problem(address, who + " is cut off where it cannot be read");
            const std::uint32_t rows = e.needle->table_rows;
            if (rows > kMaxTableRows) {
                problem(address, fmt::format("{} claims {} table rows (at most {})", who, rows, kMaxTableRows));
            } else if (rows > 0 && e.needle->table != 0) {
                for (std::uint32_t r = 0; r < rows; ++r) {
                    auto row = memory.template read<gauge::NonlinearityRow>(
                        e.needle->table + r * static_cast<std::uint32_t>(sizeof(gauge::NonlinearityRow)));
                    if (!row) {
                        problem(address, fmt::format("{}'s table of {} rows at {} cannot be read", who, rows,
                                                     hex(e.needle->table)));
                        e.table.clear();
                        break;
                    }
                    e.table.push_back(*row);
                }
            }
            break;
        }
        case gauge::kElementIcon:
            e.icon = memory.template read<guest::IconElement>(address);
            if (!e.icon) return problem(address, who + " is cut off where it cannot be read");
            break;
        default:
            return problem(address, fmt::format("the element at {} has unknown kind {} (known: {})", hex(address),
                                                header->kind, known_element_kinds()));
        }
        if (header->failures != 0) {
            FailureWalk failures = walk_failures(memory, header->failures, who);
            for (auto& p : failures.problems) walk.problems.push_back(std::move(p));
            e.failures = std::move(failures.records);
        }
        const std::size_t index = walk.elements.size();
        walk.elements.push_back(std::move(e));
        if (parent) walk.elements[*parent].children.push_back(index);
        const std::uint32_t children = walk.elements[index].header.children;
        if (children == 0) return;
        for (std::size_t c = 0;; ++c) {
            if (c == kMaxChildren)
                return problem(address, fmt::format("{}'s child list at {} has no null end within {} entries", who,
                                                    hex(children), kMaxChildren));
            auto child = memory.template read<std::uint32_t>(children + static_cast<std::uint32_t>(4 * c));
            if (!child) return problem(address, fmt::format("{}'s child list at {} cannot be read", who, hex(children)));
            if (*child == 0) break;
            self(self, *child, index, depth + 1);
        }
    };
    visit(visit, root, std::nullopt, 0);
    return walk;
}

// The mouse-area list at `list` (0: none), up to its end record, with each
// area's parent. Besides a record that cannot be read, an unknown type and
// a list without its end, its faults are those of its structure (a close
// with no parent open, a list that ends with one open, a child outside
// every parent, parents nested deeper than kMaxMouseNesting), of its boxes
// (negative, reaching past kMaxMouseCoordinate, not within the parent's)
// and of its mouse flags (bits the host does not know).
template <class Memory> MouseWalk walk_mouse_rects(const Memory& memory, std::uint32_t list) {
    MouseWalk walk;
    if (list == 0) return walk;
    std::vector<std::size_t> open;   // the parents open, innermost last
    for (std::size_t i = 0; i < kMaxMouseRects; ++i) {
        const std::uint32_t at = list + static_cast<std::uint32_t>(i * sizeof(guest::MouseRect));
        auto r = memory.template read<guest::MouseRect>(at);
        if (!r) {
            walk.problems.push_back({at, fmt::format("the mouse-area list at {} cannot be read at record {}, before its "
                                                     "end record", hex(list), i)});
            return walk;
        }
        WalkedMouseRect rect{at, *r, std::nullopt};
        const auto problem = [&](std::string what) {
            walk.problems.push_back({at, fmt::format("mouse-area record {} ({}): {}", i, mouse_type_name(r->type),
                                                     std::move(what))});
        };
        switch (r->type) {
        case gauge::kMouseEnd:
            if (!open.empty())
                problem(fmt::format("the list ends with the parent area of record {} still open (no end_parent record)",
                                    open.back()));
            walk.rects.push_back(std::move(rect));
            return walk;
        case gauge::kMouseParent:
        case gauge::kMouseChild: {
            if (!open.empty()) rect.parent = open.back();
            rect.depth = static_cast<std::uint32_t>(open.size());
            if (r->type == gauge::kMouseChild && open.empty())
                problem("a child area outside every parent area (a parent record must open before it)");
            const gauge::Box& b = r->box;
            rect.whole_gauge = r->type == gauge::kMouseParent && b.x == 0 && b.y == 0 && b.width == 0 && b.height == 0;
            const std::int64_t right = std::int64_t{b.x} + b.width, bottom = std::int64_t{b.y} + b.height;
            if (b.x < 0 || b.y < 0 || b.width < 0 || b.height < 0 || right > gauge::kMaxMouseCoordinate ||
                bottom > gauge::kMaxMouseCoordinate) {
                problem(fmt::format("its box {},{} {}x{} does not lie within 0 to {} on both axes", b.x, b.y, b.width,
                                    b.height, gauge::kMaxMouseCoordinate));
            } else if (rect.parent && !walk.rects[*rect.parent].whole_gauge) {
                const gauge::Box& p = walk.rects[*rect.parent].record.box;
                if (b.x < p.x || b.y < p.y || right > std::int64_t{p.x} + p.width || bottom > std::int64_t{p.y} + p.height)
                    problem(fmt::format("its box {},{} {}x{} is not within its parent's (record {}) box {},{} {}x{}", b.x,
                                        b.y, b.width, b.height, *rect.parent, p.x, p.y, p.width, p.height));
            }
            if (const std::uint32_t unknown = r->mouse_flags & ~gauge::kKnownMouseFlags)
                problem(fmt::format("mouse flags {} hold bits the host does not know: {}", hex(r->mouse_flags, 8),
                                    hex(unknown, 8)));
            if (r->type == gauge::kMouseParent) {
                if (open.size() >= gauge::kMaxMouseNesting) {
                    problem(fmt::format("parent areas nested deeper than {}", gauge::kMaxMouseNesting));
                    return walk;
                }
                open.push_back(walk.rects.size());
            }
            break;
        }
        case gauge::kMouseEndParent:
            if (open.empty())
                problem("it closes a parent area, but none is open");
            else
                open.pop_back();
            break;
        case gauge::kMouseTooltip:
            rect.tooltip = r->function ? memory.c_string(r->function, kMaxText) : std::nullopt;
            if (!rect.tooltip)
                walk.problems.push_back({at, fmt::format("mouse-area record {}: the tooltip text at {} is not a "
                                                         "zero-terminated string that can be read", i, hex(r->function))});
            break;
        default:
            walk.problems.push_back({at, fmt::format("mouse-area record {} has unknown type {} (known: {})", i, r->type,
                                                     known_mouse_types())});
            return walk;
        }
        walk.rects.push_back(std::move(rect));
    }
    walk.problems.push_back({list, fmt::format("the mouse-area list at {} has no end record within {} records", hex(list),
                                               kMaxMouseRects)});
    return walk;
}

// A running machine as the walker's memory.
class MachineMemory {
public:
    explicit MachineMemory(const emu::Machine& machine) : machine_(machine) {}
    template <class T> std::optional<T> read(std::uint32_t address) const {
        auto v = machine_.read_as<T>(address);
        return v ? std::optional<T>(*v) : std::nullopt;
    }
    std::optional<std::string> c_string(std::uint32_t address, std::size_t max) const {
        auto s = machine_.read_string(address, max);
        return s ? std::optional<std::string>(*s) : std::nullopt;
    }

private:
    const emu::Machine& machine_;
};

}  // namespace panelhost::records
