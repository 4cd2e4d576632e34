#include "debuginfo/dwarf_reader.h"

#include <libdwarf/dwarf.h>
#include <libdwarf/libdwarf.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace panelhost::debuginfo {

namespace {

// libdwarf's message for `error`, which it then frees.
std::string message(Dwarf_Debug dbg, Dwarf_Error error) {
    if (!error) return "unknown error";
    std::string text = dwarf_errmsg(error);
    dwarf_dealloc_error(dbg, error);
    return text;
}

std::string bytes_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
    return fmt::format("{} bytes", bytes);
}

class Walk {
public:
    Walk(Dwarf_Debug dbg, std::uint32_t image_base, const std::vector<CodeRange>& code, const ReadBounds& bounds)
        : dbg_(dbg), base_(image_base), code_(code), bounds_(bounds) {}

    Result<DebugInfo> read() {
        // libdwarf builds every row of a unit's line table at once, some 250
        // bytes each, before the row bound can be checked: the tables'
        // bytes bound their rows (one byte at least each), so they are
        // measured first.
        Dwarf_Unsigned sizes[20] = {};
        Dwarf_Unsigned& line_bytes = sizes[2];
        if (dwarf_get_section_max_offsets_d(dbg_, &sizes[0], &sizes[1], &sizes[2], &sizes[3], &sizes[4], &sizes[5],
                                            &sizes[6], &sizes[7], &sizes[8], &sizes[9], &sizes[10], &sizes[11],
                                            &sizes[12], &sizes[13], &sizes[14], &sizes[15], &sizes[16], &sizes[17],
                                            &sizes[18], &sizes[19]) == DW_DLV_OK &&
            line_bytes > bounds_.line_table_bytes) {
            return fail(ErrorKind::limit, "its DWARF line tables span " + bytes_text(line_bytes) + "; at most " +
                                              bytes_text(bounds_.line_table_bytes) + " are read");
        }
        std::size_t units = 0;
        while (true) {
            Dwarf_Unsigned header_length = 0, abbrev_offset = 0, type_offset = 0, next_header = 0;
            Dwarf_Half version = 0, address_size = 0, offset_size = 0, extension_size = 0, header_type = 0;
            Dwarf_Sig8 signature{};
            Dwarf_Error error = nullptr;
            int r = dwarf_next_cu_header_d(dbg_, true, &header_length, &version, &abbrev_offset, &address_size,
                                           &offset_size, &extension_size, &signature, &type_offset, &next_header,
                                           &header_type, &error);
            if (r == DW_DLV_NO_ENTRY) break;
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF unit header (" + message(dbg_, error) + ")");
            if (++units > kMaxUnits)
                return fail(ErrorKind::limit, fmt::format("its DWARF holds over {} units", kMaxUnits));
            Dwarf_Die unit = nullptr;
            r = dwarf_siblingof_b(dbg_, nullptr, true, &unit, &error);
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF unit (" + message(dbg_, error) + ")");
            if (r == DW_DLV_NO_ENTRY) continue;
            take_unit_source(unit);
            auto lines = read_lines(unit);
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
    bool in_code(std::uint64_t rva, std::uint64_t end) const {
        return std::any_of(code_.begin(), code_.end(),
                           [&](const CodeRange& c) { return rva >= c.rva && end <= c.end && rva < end; });
    }
    std::optional<std::uint32_t> rva_of(Dwarf_Addr address) const {
        if (address < base_ || address - base_ > 0xffffffffu) return std::nullopt;
        return static_cast<std::uint32_t>(address - base_);
    }

    // A text attribute of `die`, or nothing.
    std::optional<std::string> text(Dwarf_Die die, Dwarf_Half attribute) {
        char* value = nullptr;
        Dwarf_Error error = nullptr;
        const int r = dwarf_die_text(die, attribute, &value, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r != DW_DLV_OK || !value) return std::nullopt;
        return std::string(value);
    }

    // Where the unit's build says its own source file is: its name, against
    // its compilation folder when relative.
    void take_unit_source(Dwarf_Die unit) {
        auto name = text(unit, DW_AT_name);
        if (!name || name->empty() || name->size() > kMaxNameBytes) return;
        std::filesystem::path source = *name;
        if (source.is_relative()) {
            auto dir = text(unit, DW_AT_comp_dir);
            if (!dir || dir->size() > kMaxNameBytes || !std::filesystem::path(*dir).is_absolute()) return;
            source = std::filesystem::path(*dir) / source;
        }
        source = source.lexically_normal();
        if (source.string().size() > kMaxNameBytes || info_.unit_sources.size() >= kMaxUnits) return;
        if (unit_sources_.insert(source.string()).second) info_.unit_sources.push_back(source);
    }

    Result<std::uint32_t> file_index(const char* name) {
        std::filesystem::path path = std::filesystem::path(name).lexically_normal();
        auto [at, added] = file_ids_.try_emplace(path.string(), static_cast<std::uint32_t>(info_.files.size()));
        if (added) {
            if (info_.files.size() >= kMaxFiles)
                return fail(ErrorKind::limit, fmt::format("its DWARF line tables name over {} files", kMaxFiles));
            info_.files.push_back(path);
        }
        return at->second;
    }

    Result<void> read_lines(Dwarf_Die unit) {
        Dwarf_Unsigned version = 0;
        Dwarf_Small table_count = 0;
        Dwarf_Line_Context context = nullptr;
        Dwarf_Error error = nullptr;
        int r = dwarf_srclines_b(unit, &version, &table_count, &context, &error);
        if (r == DW_DLV_NO_ENTRY) return {};
        if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF line table (" + message(dbg_, error) + ")");
        Dwarf_Line* rows = nullptr;
        Dwarf_Signed count = 0;
        r = dwarf_srclines_from_linecontext(context, &rows, &count, &error);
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
            std::optional<std::uint32_t> file;   // nothing: a name too long to be a path
            bool end = false;
        };
        if (count > 0 && rows_seen_ + static_cast<std::size_t>(count) > bounds_.line_rows)
            return fail(ErrorKind::limit, fmt::format("its DWARF line tables hold over {} rows", bounds_.line_rows));
        // The unit's file numbers, each looked up by name once.
        std::map<Dwarf_Unsigned, std::optional<std::uint32_t>> files;
        std::optional<Row> before;
        for (Dwarf_Signed i = 0; i < count; ++i) {
            ++rows_seen_;
            Row row;
            Dwarf_Bool end = false;
            Dwarf_Unsigned number = 0;
            Dwarf_Error error = nullptr;
            if (dwarf_lineaddr(rows[i], &row.address, &error) != DW_DLV_OK ||
                dwarf_lineno(rows[i], &row.line, &error) != DW_DLV_OK ||
                dwarf_lineendsequence(rows[i], &end, &error) != DW_DLV_OK ||
                dwarf_line_srcfileno(rows[i], &number, &error) != DW_DLV_OK) {
                return fail(ErrorKind::malformed, "broken DWARF line row (" + message(dbg_, error) + ")");
            }
            row.end = end;
            if (!row.end) {
                auto known = files.find(number);
                if (known == files.end()) {
                    auto file = file_of(rows[i]);
                    if (!file) return std::unexpected(file.error());
                    known = files.emplace(number, *file).first;
                }
                row.file = known->second;
            }
            if (before && !before->end && before->file && before->line != 0 && row.address > before->address) {
                auto rva = rva_of(before->address), end_rva = rva_of(row.address);
                if (rva && end_rva && in_code(*rva, *end_rva) && before->line <= 0xffffffffu) {
                    info_.lines.push_back(LineRange{*rva, *end_rva, *before->file,
                                                    static_cast<std::uint32_t>(before->line)});
                }
            }
            before = row;
        }
        return {};
    }

    // The file of a row, by its name; nothing for a name too long to be a path.
    Result<std::optional<std::uint32_t>> file_of(Dwarf_Line row) {
        char* name = nullptr;
        Dwarf_Error error = nullptr;
        if (dwarf_linesrc(row, &name, &error) != DW_DLV_OK)
            return fail(ErrorKind::malformed, "broken DWARF line row (" + message(dbg_, error) + ")");
        Result<std::optional<std::uint32_t>> file = std::optional<std::uint32_t>();
        if (std::char_traits<char>::length(name) <= kMaxNameBytes) {
            auto index = file_index(name);
            if (index) {
                file = *index;
            } else {
                file = std::unexpected(index.error());
            }
        }
        dwarf_dealloc(dbg_, name, DW_DLA_STRING);
        return file;
    }

    Result<void> read_functions(Dwarf_Die die, int depth) {
        if (depth > kMaxDieDepth)
            return fail(ErrorKind::limit, "its DWARF nests deeper than " + std::to_string(kMaxDieDepth) + " levels");
        if (++entries_ > bounds_.entries)
            return fail(ErrorKind::limit, fmt::format("its DWARF holds over {} entries", bounds_.entries));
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
            r = inner ? dwarf_siblingof_b(dbg_, child, true, &next, &error) : DW_DLV_NO_ENTRY;
            // A sibling lies after its entry; one that points at the entry
            // itself or back would walk the same entries for ever.
            Dwarf_Off here = 0, there = 0;
            const bool forward = r != DW_DLV_OK || (offset_of(child, here) && offset_of(next, there) && there > here);
            dwarf_dealloc_die(child);
            if (!inner) return inner;
            if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
            if (!forward) {
                dwarf_dealloc_die(next);
                return fail(ErrorKind::malformed,
                            fmt::format("broken DWARF entry (the sibling of the entry at 0x{:x} does not lie after it)", here));
            }
            child = next;
        }
        return {};
    }

    bool offset_of(Dwarf_Die die, Dwarf_Off& offset) {
        Dwarf_Error error = nullptr;
        const int r = dwarf_dieoffset(die, &offset, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        return r == DW_DLV_OK;
    }

    void take_function(Dwarf_Die die) {
        Dwarf_Error error = nullptr;
        Dwarf_Addr low = 0;
        int r = dwarf_lowpc(die, &low, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r != DW_DLV_OK) return;   // a declaration, or only inlined
        auto rva = rva_of(low);
        if (!rva || !in_code(*rva, std::uint64_t(*rva) + 1)) return;
        auto name = name_of(die);
        if (!name || name->empty() || name->size() > kMaxNameBytes) return;
        if (info_.functions.size() < bounds_.functions) info_.functions.push_back(Function{std::move(*name), *rva});
    }

    // A function's linkage name, else its name. An out-of-line copy of a
    // function the compiler also inlines carries neither: it names its
    // abstract origin, which names the declaration (DW_AT_specification)
    // that has them; followed a few steps at most.
    std::optional<std::string> name_of(Dwarf_Die die) {
        Dwarf_Die own = nullptr;   // a DIE this function got, to give back
        std::optional<std::string> found;
        for (int step = 0; step < 4 && !found; ++step) {
            found = text(die, DW_AT_linkage_name);
            if (!found) found = text(die, DW_AT_name);
            if (found) break;
            // Each call either succeeds, finds nothing, or fails with an
            // error to give back; a failure only ends the search.
            Dwarf_Error error = nullptr;
            const auto ok = [&](int result) {
                if (result == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
                error = nullptr;
                return result == DW_DLV_OK;
            };
            Dwarf_Die next = nullptr;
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
    ReadBounds bounds_;
    DebugInfo info_;
    std::map<std::string, std::uint32_t> file_ids_;
    std::set<std::string> unit_sources_;
    std::size_t rows_seen_ = 0, entries_ = 0;
};

}  // namespace

Result<std::optional<DebugInfo>> parse_dwarf(int fd, std::uint32_t image_base, const std::vector<CodeRange>& code,
                                             const ReadBounds& bounds) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(ErrorKind::input, "cannot be read from its start");
    Dwarf_Debug dbg = nullptr;
    Dwarf_Error error = nullptr;
    int r = dwarf_init_b(fd, DW_DLC_READ, DW_GROUPNUMBER_ANY, nullptr, nullptr, &dbg, &error);
    if (r == DW_DLV_NO_ENTRY) return std::optional<DebugInfo>{};
    if (r != DW_DLV_OK) return fail(ErrorKind::malformed, "cannot read its DWARF (" + message(nullptr, error) + ")");
    auto info = Walk(dbg, image_base, code, bounds).read();
    dwarf_finish(dbg, &error);
    if (!info) return std::unexpected(info.error());
    if (info->lines.empty()) return std::optional<DebugInfo>{};
    return std::optional<DebugInfo>(std::move(*info));
}

}  // namespace panelhost::debuginfo
