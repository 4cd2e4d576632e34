/*
 * Reads a module file's DWARF through libdwarf into a DebugInfo of line ranges and function
 * entries, all relative to the image base and kept only inside the given code ranges.
 * read_debug_info opens and checks the file, starts libdwarf on its descriptor and runs one Reader
 * over it. Reader::read visits each compilation unit in turn: take_rows turns its line table into
 * ranges, and read_functions walks its entry tree for subprograms. All units add to one DebugInfo,
 * one file-path index and one row counter, so the limits apply to the whole file. The ranges are
 * then sorted and trimmed, and the functions sorted.
 */
#include "coverage/debug_info.h"

#include <libdwarf/dwarf.h>
#include <libdwarf/libdwarf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace panelhost::coverage {

namespace {

// libdwarf's message for `error`, which it then frees.
std::string message(Dwarf_Debug dbg, Dwarf_Error error) {
    // A failing call may set no error, so null gets fixed text. The text is copied before the
    // error is freed, because the string belongs to the error.
    if (!error) return "unknown error";
    std::string text = dwarf_errmsg(error);
    dwarf_dealloc_error(dbg, error);
    return text;
}

// One Reader serves one pass over one file. It keeps a reference to the caller's code ranges,
// which must outlive it.
class Reader {
public:
    Reader(Dwarf_Debug dbg, std::uint32_t image_base, const std::vector<CodeRange>& code)
        : dbg_(dbg), base_(image_base), code_(code) {}

    Result<DebugInfo> read() {
        while (true) {
            Dwarf_Unsigned header_length = 0, abbrev_offset = 0, type_offset = 0, next_header = 0;
            Dwarf_Half version = 0, address_size = 0, offset_size = 0, extension_size = 0, header_type = 0;
            Dwarf_Sig8 signature{};
            Dwarf_Error error = nullptr;
            // With is_info true this steps through the .debug_info units one after another and
            // gives DW_DLV_NO_ENTRY after the last one.
            int r = dwarf_next_cu_header_d(dbg_, true, &header_length, &version, &abbrev_offset, &address_size,
                                           &offset_size, &extension_size, &signature, &type_offset, &next_header,
                                           &header_type, &error);
            if (r == DW_DLV_NO_ENTRY) break;
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF unit header (" + message(dbg_, error) + ")");
            Dwarf_Die unit = nullptr;
            // A null DIE asks for the first DIE of the unit just entered, which is its unit DIE.
            r = dwarf_siblingof_b(dbg_, nullptr, true, &unit, &error);
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF unit (" + message(dbg_, error) + ")");
            if (r == DW_DLV_NO_ENTRY) continue;
            auto lines = read_lines(unit);
            // Functions are read only when the lines were read. The unit DIE is freed before
            // either error is returned, so no failure path leaks it.
            auto functions = lines ? read_functions(unit, 0) : Result<void>{};
            dwarf_dealloc_die(unit);
            if (!lines) return std::unexpected(lines.error());
            if (!functions) return std::unexpected(functions.error());
        }
        std::sort(info_.lines.begin(), info_.lines.end(),
                  [](const LineRange& a, const LineRange& b) { return a.rva < b.rva; });
        // Units do not share code; should two ranges overlap all the same,
        // the later one starts where the earlier one ends.
        std::vector<LineRange> kept;
        // Example: [0x100,0x120) then [0x110,0x130) keeps [0x120,0x130). A range wholly inside the
        // last kept one, such as [0x105,0x115), becomes [0x120,0x115) and is dropped by the next
        // line.
        for (auto range : info_.lines) {
            if (!kept.empty() && range.rva < kept.back().end) range.rva = kept.back().end;
            if (range.rva < range.end) kept.push_back(range);
        }
        info_.lines = std::move(kept);
        std::sort(info_.functions.begin(), info_.functions.end(),
                  [](const Function& a, const Function& b) { return a.rva < b.rva; });
        return std::move(info_);
    }

private:
    // The whole span must lie in a single code range and be non-empty. A span that crosses from
    // one adjacent range into the next is rejected.
    bool in_code(std::uint64_t rva, std::uint64_t end) const {
        return std::any_of(code_.begin(), code_.end(),
                           [&](const CodeRange& c) { return rva >= c.rva && end <= c.end && rva < end; });
    }
    std::optional<std::uint32_t> rva_of(Dwarf_Addr address) const {
        // Example: with base 0x400000, address 0x401230 gives 0x1230. Address 0, where dropped
        // code sits, lies below any non-zero base and gives nothing, as does anything 4 GiB or
        // more above the base.
        if (address < base_ || address - base_ > 0xffffffffu) return std::nullopt;
        return static_cast<std::uint32_t>(address - base_);
    }

    // The key is the lexically normalised path, so "a/./b.c" and "a/b.c" share one index. A new
    // path's index is its position in info_.files.
    std::uint32_t file_index(const char* name) {
        std::filesystem::path path = std::filesystem::path(name).lexically_normal();
        auto [at, added] = file_ids_.try_emplace(path.string(), static_cast<std::uint32_t>(info_.files.size()));
        if (added) info_.files.push_back(path);
        return at->second;
    }

    Result<void> read_lines(Dwarf_Die unit) {
        Dwarf_Unsigned version = 0;
        Dwarf_Small table_count = 0;
        Dwarf_Line_Context context = nullptr;
        Dwarf_Error error = nullptr;
        int r = dwarf_srclines_b(unit, &version, &table_count, &context, &error);
        // A unit without a line table is not an error; it simply adds no ranges.
        if (r == DW_DLV_NO_ENTRY) return {};
        if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF line table (" + message(dbg_, error) + ")");
        Dwarf_Line* rows = nullptr;
        Dwarf_Signed count = 0;
        r = dwarf_srclines_from_linecontext(context, &rows, &count, &error);
        // If the rows call returns DW_DLV_NO_ENTRY, the result stays success. The context is freed
        // on every path once it has been obtained.
        Result<void> result;
        if (r == DW_DLV_ERROR) {
            result = fail(ErrorKind::malformed, "broken DWARF line table (" + message(dbg_, error) + ")");
        } else if (r == DW_DLV_OK) {
            result = take_rows(rows, count);
        }
        dwarf_srclines_dealloc_b(context);
        return result;
    }

    // Each row holds from its address up to the next row's: a line range.
    Result<void> take_rows(Dwarf_Line* rows, Dwarf_Signed count) {
        struct Row {
            Dwarf_Addr address = 0;
            Dwarf_Unsigned line = 0;
            std::uint32_t file = 0;
            bool end = false;
        };
        std::optional<Row> before;
        for (Dwarf_Signed i = 0; i < count; ++i) {
            // rows_seen_ is never reset, so kMaxLineRows bounds the rows of all units together.
            if (++rows_seen_ > kMaxLineRows)
                return fail(ErrorKind::limit, "its DWARF line tables hold over " + std::to_string(kMaxLineRows) + " rows");
            Row row;
            Dwarf_Bool end = false;
            char* name = nullptr;
            Dwarf_Error error = nullptr;
            if (dwarf_lineaddr(rows[i], &row.address, &error) != DW_DLV_OK ||
                dwarf_lineno(rows[i], &row.line, &error) != DW_DLV_OK ||
                dwarf_lineendsequence(rows[i], &end, &error) != DW_DLV_OK) {
                return fail(ErrorKind::malformed, "broken DWARF line row (" + message(dbg_, error) + ")");
            }
            row.end = end;
            // An end-of-sequence row carries no file and is never a range start; it only closes
            // the range of the row before it.
            if (!row.end) {
                if (dwarf_linesrc(rows[i], &name, &error) != DW_DLV_OK)
                    return fail(ErrorKind::malformed, "broken DWARF line row (" + message(dbg_, error) + ")");
                row.file = file_index(name);
                dwarf_dealloc(dbg_, name, DW_DLA_STRING);
            }
            if (before && !before->end && before->line != 0 && row.address > before->address) {
                auto rva = rva_of(before->address), end_rva = rva_of(row.address);
                if (rva && end_rva && in_code(*rva, *end_rva) && before->line <= 0xffffffffu) {
                    info_.lines.push_back(LineRange{*rva, *end_rva, before->file,
                                                    static_cast<std::uint32_t>(before->line)});
                }
            }
            before = row;
        }
        return {};
    }

    // Recursion is depth-first from the unit DIE at depth 0. Depth is checked before any work, so
    // a tree nested 65 levels deep fails instead of exhausting the stack.
    Result<void> read_functions(Dwarf_Die die, int depth) {
        if (depth > kMaxDieDepth)
            return fail(ErrorKind::limit, "its DWARF nests deeper than " + std::to_string(kMaxDieDepth) + " levels");
        Dwarf_Error error = nullptr;
        Dwarf_Half tag = 0;
        if (dwarf_tag(die, &tag, &error) != DW_DLV_OK)
            return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
        if (tag == DW_TAG_subprogram) take_function(die);
        Dwarf_Die child = nullptr;
        int r = dwarf_child(die, &child, &error);
        if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
        while (r == DW_DLV_OK) {
            auto inner = read_functions(child, depth + 1);
            Dwarf_Die next = nullptr;
            // The sibling is looked up while the child is still alive, because the lookup needs
            // it. After a failure in the child, the lookup is skipped.
            r = inner ? dwarf_siblingof_b(dbg_, child, true, &next, &error) : DW_DLV_NO_ENTRY;
            dwarf_dealloc_die(child);
            if (!inner) return inner;
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
            child = next;
        }
        return {};
    }

    void take_function(Dwarf_Die die) {
        Dwarf_Error error = nullptr;
        Dwarf_Addr low = 0;
        int r = dwarf_lowpc(die, &low, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        // A lookup error is freed and the entry is skipped, not treated as a failure.
        if (r != DW_DLV_OK) return;   // a declaration, or only inlined
        auto rva = rva_of(low);
        // Only the entry byte is checked against the code ranges.
        if (!rva || !in_code(*rva, std::uint64_t(*rva) + 1)) return;
        std::optional<std::string> name = name_of(die);
        if (!name) return;
        // Past kMaxFunctions, further functions are dropped without any error; the line ranges are
        // still kept.
        if (info_.functions.size() < kMaxFunctions) info_.functions.push_back(Function{std::move(*name), *rva});
    }

    // A function's linkage name, else its name. An out-of-line copy of a
    // function the compiler also inlines carries neither: it names its
    // abstract origin, which names the declaration (DW_AT_specification)
    // that has them; followed a few steps at most.
    std::optional<std::string> name_of(Dwarf_Die die) {
        // Only DIEs from dwarf_offdie_b are owned here. The DIE passed in belongs to the caller
        // and is never freed.
        Dwarf_Die own = nullptr;   // a DIE this function got, to give back
        std::optional<std::string> found;
        for (int step = 0; step < 4 && !found; ++step) {
            Dwarf_Error error = nullptr;
            char* text = nullptr;
            int r = dwarf_die_text(die, DW_AT_linkage_name, &text, &error);
            if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
            if (r != DW_DLV_OK) {
                r = dwarf_diename(die, &text, &error);
                if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
            }
            if (r == DW_DLV_OK && text) {
                found = std::string(text);
                break;
            }
            // Each call either succeeds, finds nothing, or fails with an
            // error to give back; a failure only ends the search.
            const auto ok = [&](int result) {
                if (result == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
                error = nullptr;
                return result == DW_DLV_OK;
            };
            Dwarf_Die next = nullptr;
            // The abstract origin is tried first, then the specification, and the first one that
            // resolves is followed.
            for (Dwarf_Half at : {Dwarf_Half(DW_AT_abstract_origin), Dwarf_Half(DW_AT_specification)}) {
                Dwarf_Attribute attribute = nullptr;
                if (!ok(dwarf_attr(die, at, &attribute, &error))) continue;
                Dwarf_Off offset = 0;   // within .debug_info
                const bool resolved = ok(dwarf_global_formref(attribute, &offset, &error)) &&
                                      ok(dwarf_offdie_b(dbg_, offset, true, &next, &error));
                dwarf_dealloc_attribute(attribute);
                if (resolved) break;
                next = nullptr;
            }
            // The previous owned DIE is freed only after `next` has been taken from it, because
            // `die` may point to it.
            if (own) dwarf_dealloc_die(own);
            own = next;
            if (!next) break;
            die = next;
        }
        if (own) dwarf_dealloc_die(own);
        return found;
    }

    Dwarf_Debug dbg_;
    std::uint32_t base_;
    const std::vector<CodeRange>& code_;
    DebugInfo info_;
    std::map<std::string, std::uint32_t> file_ids_;
    std::size_t rows_seen_ = 0;
};

}  // namespace

// Every early return before dwarf_init_b succeeds closes the descriptor itself.
Result<std::optional<DebugInfo>> read_debug_info(const std::filesystem::path& file, std::uint32_t image_base,
                                                 const std::vector<CodeRange>& code) {
    // Opened here, as every input is (O_NONBLOCK, fstat on the descriptor
    // libdwarf then reads), so that a file swapped for a FIFO after the
    // caller looked at it cannot make the read wait.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::input, std::string("cannot be read (") + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(ErrorKind::input, "it is not a regular file");
    }
    Dwarf_Debug dbg = nullptr;
    Dwarf_Error error = nullptr;
    // No DWARF in the file gives DW_DLV_NO_ENTRY. That means nothing is returned, not an error.
    int r = dwarf_init_b(fd, DW_DLC_READ, DW_GROUPNUMBER_ANY, nullptr, nullptr, &dbg, &error);
    if (r != DW_DLV_OK) ::close(fd);
    if (r == DW_DLV_NO_ENTRY) return std::optional<DebugInfo>{};
    if (r != DW_DLV_OK) return fail(ErrorKind::malformed, "cannot read its DWARF (" + message(nullptr, error) + ")");
    auto info = Reader(dbg, image_base, code).read();
    // libdwarf is finished before the descriptor it reads is closed.
    dwarf_finish(dbg, &error);
    ::close(fd);
    if (!info) return std::unexpected(info.error());
    // A file whose DWARF gave no usable line range counts as having none, even when it named
    // functions.
    if (info->lines.empty()) return std::optional<DebugInfo>{};
    return std::optional<DebugInfo>(std::move(*info));
}

}  // namespace panelhost::coverage
