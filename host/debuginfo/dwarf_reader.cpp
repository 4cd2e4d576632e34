#include "debuginfo/dwarf_reader.h"

#include <libdwarf/dwarf.h>
#include <libdwarf/libdwarf.h>

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "debuginfo/coff_symbols.h"
#include "pe/image.h"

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
    // `symbols` gives the file's COFF function symbols, asked for only when
    // a function has a definition but no address (coff_symbols.h).
    Walk(Dwarf_Debug dbg, std::uint32_t image_base, const std::vector<CodeRange>& code, const ReadBounds& bounds,
         std::function<std::vector<CoffFunction>()> symbols)
        : dbg_(dbg), base_(image_base), code_(code), bounds_(bounds), symbols_(std::move(symbols)) {}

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
            auto functions = lines ? read_functions(unit, 0, kUnitScope) : Result<void>{};
            dwarf_dealloc_die(unit);
            if (!lines) return std::unexpected(lines.error());
            if (!functions) return std::unexpected(functions.error());
        }
        name_functions();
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

    // Walks the entries under `die` (the unit first), noting the functions
    // with code and the scope (namespace, class) each function entry lies in.
    Result<void> read_functions(Dwarf_Die die, int depth, std::uint32_t scope) {
        if (depth > kMaxDieDepth)
            return fail(ErrorKind::limit, "its DWARF nests deeper than " + std::to_string(kMaxDieDepth) + " levels");
        if (++entries_ > bounds_.entries)
            return fail(ErrorKind::limit, fmt::format("its DWARF holds over {} entries", bounds_.entries));
        Dwarf_Error error = nullptr;
        Dwarf_Half tag = 0;
        if (dwarf_tag(die, &tag, &error) != DW_DLV_OK)
            return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
        std::uint32_t inner_scope = scope;
        Dwarf_Off offset = 0;
        if (tag == DW_TAG_subprogram && offset_of(die, offset)) {
            if (scope != kUnitScope && scope_of_.size() < kMaxScopedFunctions) scope_of_.emplace(offset, scope);
            take_function(die, offset);
        } else if ((tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
                    tag == DW_TAG_union_type) &&
                   scopes_.size() < kMaxScopes && offset_of(die, offset)) {
            inner_scope = static_cast<std::uint32_t>(scopes_.size());
            scopes_.push_back(Scope{scope, offset});
        }
        Dwarf_Die child = nullptr;
        int r = dwarf_child(die, &child, &error);
        if (r == DW_DLV_ERROR) return fail(ErrorKind::malformed, "broken DWARF entry (" + message(dbg_, error) + ")");
        while (r == DW_DLV_OK) {
            auto inner = read_functions(child, depth + 1, inner_scope);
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

    // A function with code: an entry with an address in the module's code.
    // Its name may lie on another entry (the declaration it completes, the
    // abstract function it is an instance of), named once every unit is
    // read. A definition without an address is one the compiler folded into
    // another: its code is found by its symbol then.
    void take_function(Dwarf_Die die, Dwarf_Off offset) {
        Dwarf_Error error = nullptr;
        Dwarf_Addr low = 0;
        int r = dwarf_lowpc(die, &low, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r == DW_DLV_NO_ENTRY) {
            if (!has(die, DW_AT_declaration) && !has(die, DW_AT_inline) && !has(die, DW_AT_ranges) &&
                folded_.size() < bounds_.functions)
                folded_.push_back(offset);
            return;
        }
        if (r != DW_DLV_OK) return;
        auto rva = rva_of(low);
        if (!rva || !in_code(*rva, std::uint64_t(*rva) + 1)) return;
        if (with_code_.size() < bounds_.functions) with_code_.push_back({offset, *rva});
    }

    bool has(Dwarf_Die die, Dwarf_Half attribute) {
        Dwarf_Bool present = false;
        Dwarf_Error error = nullptr;
        const int r = dwarf_hasattr(die, attribute, &present, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        return r == DW_DLV_OK && present;
    }

    // A constant attribute of `die`, or nothing.
    std::optional<Dwarf_Unsigned> number(Dwarf_Die die, Dwarf_Half attribute) {
        Dwarf_Attribute attr = nullptr;
        Dwarf_Error error = nullptr;
        int r = dwarf_attr(die, attribute, &attr, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r != DW_DLV_OK) return std::nullopt;
        // DWARF 5 may give it once for every entry of one kind
        // (DW_FORM_implicit_const), which libdwarf reads as signed only.
        Dwarf_Unsigned value = 0;
        r = dwarf_formudata(attr, &value, &error);
        if (r == DW_DLV_ERROR) {
            dwarf_dealloc_error(dbg_, error);
            Dwarf_Signed signed_value = 0;
            r = dwarf_formsdata(attr, &signed_value, &error);
            if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
            if (r == DW_DLV_OK && signed_value < 0) r = DW_DLV_NO_ENTRY;
            value = static_cast<Dwarf_Unsigned>(signed_value);
        }
        dwarf_dealloc_attribute(attr);
        if (r != DW_DLV_OK) return std::nullopt;
        return value;
    }

    // The entry another one refers to by `attribute` (DW_AT_specification,
    // DW_AT_abstract_origin), by its offset.
    std::optional<Dwarf_Off> refers_to(Dwarf_Die die, Dwarf_Half attribute) {
        Dwarf_Attribute attr = nullptr;
        Dwarf_Error error = nullptr;
        int r = dwarf_attr(die, attribute, &attr, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r != DW_DLV_OK) return std::nullopt;
        Dwarf_Off offset = 0;
        r = dwarf_global_formref(attr, &offset, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        dwarf_dealloc_attribute(attr);
        if (r != DW_DLV_OK) return std::nullopt;
        return offset;
    }

    struct DieDeleter {
        void operator()(Dwarf_Die_s* die) const { dwarf_dealloc_die(die); }
    };
    using Die = std::unique_ptr<Dwarf_Die_s, DieDeleter>;

    Die die_at(Dwarf_Off offset) {
        Dwarf_Die die = nullptr;
        Dwarf_Error error = nullptr;
        const int r = dwarf_offdie_b(dbg_, offset, true, &die, &error);
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        return Die(r == DW_DLV_OK ? die : nullptr);
    }

    // `name` with the namespaces and classes around the entry at `offset`
    // ("(anonymous namespace)::VoltsNeedleCallback"), as the demangler
    // writes them; the name alone where that grows too long.
    std::string qualified(const std::string& name, Dwarf_Off offset) {
        auto at = scope_of_.find(offset);
        std::string out = name;
        for (std::uint32_t scope = at == scope_of_.end() ? kUnitScope : at->second; scope != kUnitScope;
             scope = scopes_[scope].parent) {
            Die die = die_at(scopes_[scope].die);
            if (!die) return name;
            Dwarf_Half tag = 0;
            Dwarf_Error error = nullptr;
            if (dwarf_tag(die.get(), &tag, &error) != DW_DLV_OK) {
                dwarf_dealloc_error(dbg_, error);
                return name;
            }
            auto part = text(die.get(), DW_AT_name);
            if (!part || part->empty()) part = tag == DW_TAG_namespace ? "(anonymous namespace)" : "{unnamed type}";
            out = *part + "::" + out;
            if (out.size() > kMaxNameBytes) return name;
        }
        return out;
    }

    // What the entries of one function say of it: the function's own entry,
    // the declaration it completes, the abstract function it is an instance
    // of, a few steps at most.
    struct Naming {
        std::optional<std::string> demangled;   // its linkage name demangled
        std::optional<std::string> linkage;     // its linkage name as it is ("DllEntry@12")
        std::optional<std::string> plain;       // its name in its namespaces and classes
        std::optional<std::pair<std::string, std::uint32_t>> declared;   // file and line
        // As a person reads it: "GaugeCallback(gauge::GaugeHeaderT<gauge::NativeAbi>*, int, unsigned
        // int)", "(anonymous namespace)::AmpsNeedleCallback" (no linkage name), "DllEntry" (C).
        std::optional<std::string> name() const {
            if (demangled) return demangled;
            return plain ? plain : linkage;
        }
    };

    Naming naming(Dwarf_Off offset) {
        Naming n;
        for (int step = 0; step < kMaxNameSteps; ++step) {
            Die die = die_at(offset);
            if (!die) break;
            auto linkage = text(die.get(), DW_AT_linkage_name);
            if (!linkage) linkage = text(die.get(), DW_AT_MIPS_linkage_name);
            if (!n.linkage && linkage && !linkage->empty() && linkage->size() <= kMaxNameBytes) {
                n.linkage = linkage;
                n.demangled = demangled(*linkage);
            }
            auto name = text(die.get(), DW_AT_name);
            if (!n.plain && name && !name->empty() && name->size() <= kMaxNameBytes) n.plain = qualified(*name, offset);
            if (!n.declared) n.declared = declared_at(die.get());
            auto next = refers_to(die.get(), DW_AT_specification);
            if (!next) next = refers_to(die.get(), DW_AT_abstract_origin);
            if (!next) break;
            offset = *next;
        }
        return n;
    }

    // Where an entry says it is declared: the file of its unit's file table
    // (DW_AT_decl_file: DWARF 5 counts them from 0, earlier versions from
    // 1, 0 being none) and the line.
    std::optional<std::pair<std::string, std::uint32_t>> declared_at(Dwarf_Die die) {
        const auto line = number(die, DW_AT_decl_line);
        const auto file = number(die, DW_AT_decl_file);
        if (!line || !file || *line == 0 || *line > 0xffffffffu) return std::nullopt;
        Dwarf_Half version = 0, offset_size = 0;
        Dwarf_Off unit = 0;
        Dwarf_Error error = nullptr;
        if (dwarf_get_version_of_die(die, &version, &offset_size) != DW_DLV_OK) return std::nullopt;
        if (dwarf_CU_dieoffset_given_die(die, &unit, &error) != DW_DLV_OK) {
            dwarf_dealloc_error(dbg_, error);
            return std::nullopt;
        }
        if (version < 5 && *file == 0) return std::nullopt;
        const Dwarf_Unsigned index = version >= 5 ? *file : *file - 1;
        const auto& names = unit_files(unit);
        if (index >= names.size() || names[index].empty()) return std::nullopt;
        return std::pair{names[index], static_cast<std::uint32_t>(*line)};
    }

    // The file table of the unit at `offset`, once per unit.
    const std::vector<std::string>& unit_files(Dwarf_Off offset) {
        auto [at, added] = unit_files_.try_emplace(offset);
        if (!added) return at->second;
        Die unit = die_at(offset);
        char** names = nullptr;
        Dwarf_Signed count = 0;
        Dwarf_Error error = nullptr;
        const int r = unit ? dwarf_srcfiles(unit.get(), &names, &count, &error) : DW_DLV_NO_ENTRY;
        if (r == DW_DLV_ERROR) dwarf_dealloc_error(dbg_, error);
        if (r != DW_DLV_OK) return at->second;
        for (Dwarf_Signed i = 0; i < count; ++i) {
            const std::size_t length = names[i] ? std::char_traits<char>::length(names[i]) : 0;
            at->second.emplace_back(length <= kMaxNameBytes && i < Dwarf_Signed(kMaxFiles) ? names[i] : "");
            dwarf_dealloc(dbg_, names[i], DW_DLA_STRING);
        }
        dwarf_dealloc(dbg_, names, DW_DLA_LIST);
        return at->second;
    }

    // A place as the functions give it: the file by its index in the files.
    std::optional<Function::Place> place(const std::optional<std::pair<std::string, std::uint32_t>>& declared) {
        if (!declared) return std::nullopt;
        auto file = file_index(declared->first.c_str());
        if (!file) return std::nullopt;
        return Function::Place{*file, declared->second};
    }

    // An Itanium C++ name demangled; nothing for any other name. i386
    // stdcall and fastcall functions carry "@N" (the bytes of their
    // arguments) after it, which is not part of the mangling.
    static std::optional<std::string> demangled(std::string name) {
        if (!name.starts_with("_Z")) return std::nullopt;
        const std::size_t at = name.rfind('@');
        if (at != std::string::npos && at + 1 < name.size() &&
            name.find_first_not_of("0123456789", at + 1) == std::string::npos)
            name.resize(at);
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
        if (status != 0 || !out) return std::nullopt;
        std::string text = out.get();
        if (text.empty() || text.size() > kMaxNameBytes) return std::nullopt;
        return text;
    }

    void name_functions() {
        std::set<std::uint32_t> entries;
        for (const auto& f : with_code_) {
            const Naming n = naming(f.die);
            auto name = n.name();
            if (!name) continue;
            info_.functions.push_back(Function{std::move(*name), f.rva, place(n.declared)});
            entries.insert(f.rva);
        }
        if (folded_.empty()) return;
        // A folded function's code: the one symbol of its name, where no
        // other function starts (an alias of the one it was folded into
        // could not be counted apart from it). It needs the place where it
        // is written: the lines of its code are the other's. Symbols are
        // looked up by their linkage name, or demangled and without their
        // parameters by the function's name in its namespaces (a function
        // of an anonymous namespace has no linkage name).
        const std::vector<CoffFunction> symbols = symbols_ ? symbols_() : std::vector<CoffFunction>{};
        std::unordered_map<std::string, std::set<std::uint32_t>> by_linkage, by_name;
        for (const auto& symbol : symbols) {
            const std::string undecorated_name(undecorated(symbol.name));
            by_linkage[undecorated_name].insert(symbol.rva);
            const auto readable = demangled(undecorated_name);
            by_name[std::string(without_parameters(readable ? *readable : undecorated_name))].insert(symbol.rva);
        }
        for (Dwarf_Off offset : folded_) {
            const Naming n = naming(offset);
            const auto name = n.name();
            if (!name || !n.declared) continue;
            const auto& index = n.linkage ? by_linkage : by_name;
            const auto found = index.find(n.linkage ? *n.linkage : n.plain.value_or(""));
            if (found == index.end() || found->second.size() != 1) continue;
            const std::uint32_t rva = *found->second.begin();
            if (entries.contains(rva) || !in_code(rva, std::uint64_t(rva) + 1)) continue;
            auto at = place(n.declared);
            if (!at) continue;
            info_.functions.push_back(Function{*name, rva, at});
            entries.insert(rva);
        }
    }

    // The namespaces and classes entries lie in, each by its entry and the
    // one around it; the first stands for the unit itself.
    struct Scope {
        std::uint32_t parent = 0;
        Dwarf_Off die = 0;
    };
    static constexpr std::uint32_t kUnitScope = 0;
    // Beyond these, functions are named without their scopes.
    static constexpr std::size_t kMaxScopes = 1u << 18;
    static constexpr std::size_t kMaxScopedFunctions = 1u << 20;
    // How many entries a function's name is looked for on (the function, its
    // abstract origin, that one's declaration, ...).
    static constexpr int kMaxNameSteps = 8;
    struct WithCode {
        Dwarf_Off die = 0;
        std::uint32_t rva = 0;
    };

    Dwarf_Debug dbg_;
    std::uint32_t base_;
    const std::vector<CodeRange>& code_;
    ReadBounds bounds_;
    std::function<std::vector<CoffFunction>()> symbols_;
    DebugInfo info_;
    std::map<std::string, std::uint32_t> file_ids_;
    std::set<std::string> unit_sources_;
    std::size_t rows_seen_ = 0, entries_ = 0;
    std::vector<Scope> scopes_{Scope{}};
    std::unordered_map<Dwarf_Off, std::uint32_t> scope_of_;   // function entries in a scope
    std::vector<WithCode> with_code_;
    std::vector<Dwarf_Off> folded_;   // definitions without an address
    std::map<Dwarf_Off, std::vector<std::string>> unit_files_;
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
    // The symbol table, read only when a folded function needs it.
    const auto symbols = [fd, &bounds]() -> std::vector<CoffFunction> {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0 || ::lseek(fd, 0, SEEK_SET) != 0) return {};
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        auto image = pe::Image::parse(std::move(bytes));
        if (!image) return {};
        return coff_functions(image->file(), *image, bounds.functions);
    };
    auto info = Walk(dbg, image_base, code, bounds, symbols).read();
    dwarf_finish(dbg, &error);
    if (!info) return std::unexpected(info.error());
    if (info->lines.empty()) return std::optional<DebugInfo>{};
    return std::optional<DebugInfo>(std::move(*info));
}

}  // namespace panelhost::debuginfo
