#include "coverage/report.h"

#include <capstone/capstone.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "coverage/sources.h"
#include "debuginfo/debug_copy.h"
#include "debuginfo/debug_info.h"
#include "emu/disassembler.h"
#include "files/identity.h"
#include "files/input.h"
#include "files/output.h"
#include "pe/image.h"
#include "text/untrusted.h"
#include "win/library_folder.h"

namespace panelhost::coverage {

namespace {

namespace fs = std::filesystem;
using debuginfo::Function;
using debuginfo::CodeRange;
using debuginfo::DebugInfo;
using debuginfo::LineRange;
using emu::Disassembler;

// One decoded instruction.
struct Insn {
    enum class Kind : std::uint8_t { other, branch, jump, call, ret };
    std::uint32_t rva = 0;
    std::uint8_t size = 0;
    Kind kind = Kind::other;
    std::optional<std::uint32_t> target;   // a direct branch's, jump's or call's (an RVA)
    std::string text;                      // "mov eax, dword ptr [esp + 4]", for the listing
    std::string bytes;                     // "8b442404"
};

bool conditional(unsigned id) {
    switch (id) {
    case X86_INS_JAE: case X86_INS_JA: case X86_INS_JBE: case X86_INS_JB: case X86_INS_JCXZ:
    case X86_INS_JECXZ: case X86_INS_JE: case X86_INS_JGE: case X86_INS_JG: case X86_INS_JLE:
    case X86_INS_JL: case X86_INS_JNE: case X86_INS_JNO: case X86_INS_JNP: case X86_INS_JNS:
    case X86_INS_JO: case X86_INS_JP: case X86_INS_JS: case X86_INS_LOOP: case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
        return true;
    default:
        return false;
    }
}

// Decodes from `rva` through `bytes`, at most up to `end`, calling
// `each` for every instruction (addresses are RVAs: relative branch
// targets come out as RVAs too). A byte that starts no instruction ends
// the decoding, or with `skip_bad` is passed over (data between code).
template <class F>
void decode(Disassembler& disassembler, std::span<const std::uint8_t> bytes, std::uint32_t rva, std::uint32_t end,
            bool with_text, bool skip_bad, F&& each) {
    const std::uint8_t* code = bytes.data();
    std::size_t left = std::min<std::size_t>(bytes.size(), end > rva ? end - rva : 0);
    std::uint64_t address = rva;
    while (left > 0) {
        const cs_insn* decoded = disassembler.next(code, left, address);
        if (!decoded) {
            if (!skip_bad) return;
            ++code;
            --left;
            ++address;
            continue;
        }
        Insn insn;
        insn.rva = static_cast<std::uint32_t>(decoded->address);
        insn.size = static_cast<std::uint8_t>(decoded->size);
        const cs_detail* detail = decoded->detail;
        auto in_group = [&](std::uint8_t group) {
            return std::find(detail->groups, detail->groups + detail->groups_count, group) !=
                   detail->groups + detail->groups_count;
        };
        if (conditional(decoded->id)) {
            insn.kind = Insn::Kind::branch;
        } else if (in_group(CS_GRP_CALL)) {
            insn.kind = Insn::Kind::call;
        } else if (in_group(CS_GRP_JUMP)) {
            insn.kind = Insn::Kind::jump;
        } else if (in_group(CS_GRP_RET) || in_group(CS_GRP_IRET)) {
            insn.kind = Insn::Kind::ret;
        }
        if (insn.kind != Insn::Kind::other && insn.kind != Insn::Kind::ret && detail->x86.op_count == 1 &&
            detail->x86.operands[0].type == X86_OP_IMM) {
            insn.target = static_cast<std::uint32_t>(detail->x86.operands[0].imm);
        }
        if (with_text) {
            insn.text = Disassembler::text(*decoded);
            for (std::uint16_t i = 0; i < decoded->size; ++i) insn.bytes += fmt::format("{:02x}", decoded->bytes[i]);
        }
        each(insn);
    }
}

// The module's code: its executable sections' file-backed bytes.
struct Code {
    std::vector<CodeRange> ranges;
    const pe::Image* image = nullptr;

    // The file bytes from `rva` to the end of its range.
    std::span<const std::uint8_t> at(std::uint32_t rva) const {
        for (const auto& s : image->sections()) {
            std::uint32_t length = std::min(s.virtual_size, s.raw_size);
            if (s.executable() && rva >= s.rva && rva - s.rva < length)
                return image->file().subspan(s.raw_offset + (rva - s.rva), length - (rva - s.rva));
        }
        return {};
    }
    std::uint32_t end_of(std::uint32_t rva) const {
        for (const auto& r : ranges)
            if (rva >= r.rva && rva < r.end) return r.end;
        return rva;
    }
};

// The module file, read once: its image, and the file still open for its
// DWARF (so that what is read later is the file that was checked).
struct ModuleFile {
    pe::Image image;
    files::OpenedInput file;
};

Result<ModuleFile> read_module(const fs::path& path) {
    auto opened = files::open_input(path, win::kModuleFile);
    if (!opened) return fail(ErrorKind::input, path.string() + ": " + opened.error().message);
    auto bytes = opened->read_all();
    if (!bytes) return fail(ErrorKind::input, path.string() + ": cannot read the module (" + bytes.error().message + ")");
    auto image = pe::Image::parse(std::move(*bytes));
    if (!image) return fail(ErrorKind::malformed, path.string() + ": " + image.error().message);
    return ModuleFile{std::move(*image), std::move(*opened)};
}

Code code_of(const pe::Image& image) {
    Code code;
    code.image = &image;
    for (const auto& s : image.sections()) {
        std::uint32_t length = std::min(s.virtual_size, s.raw_size);
        if (s.executable() && length > 0) code.ranges.push_back({s.rva, s.rva + length});
    }
    return code;
}

// The static picture of the code: every instruction in the analysed
// stretches, and where basic blocks start.
struct StaticCode {
    std::map<std::uint32_t, Insn> insns;
    std::set<std::uint32_t> leaders;
};

StaticCode sweep(Disassembler& disassembler, const Code& code, const std::vector<CodeRange>& stretches,
                 bool with_text) {
    StaticCode out;
    for (const auto& stretch : stretches) {
        auto bytes = code.at(stretch.rva);
        out.leaders.insert(stretch.rva);
        decode(disassembler, bytes, stretch.rva, stretch.end, with_text, true, [&](Insn insn) {
            if (insn.kind != Insn::Kind::other) {
                out.leaders.insert(insn.rva + insn.size);
                if (insn.target) out.leaders.insert(*insn.target);
            }
            out.insns.emplace(insn.rva, std::move(insn));
        });
    }
    // Only starts of instructions that were decoded count.
    std::erase_if(out.leaders, [&](std::uint32_t rva) { return !out.insns.contains(rva); });
    return out;
}

// What ran, per instruction, and which way each conditional branch went.
struct Dynamic {
    std::map<std::uint32_t, std::uint64_t> counts;   // instruction rva -> count
    struct Outcomes {
        std::uint64_t taken = 0, not_taken = 0;
    };
    std::map<std::uint32_t, Outcomes> branches;       // branch rva -> outcomes
};

Dynamic replay(Disassembler& disassembler, const Code& code, const ModuleRuns& runs) {
    Dynamic out;
    for (const auto& [key, run] : runs.blocks) {
        std::uint32_t rva = static_cast<std::uint32_t>(key >> 32);
        auto bytes = code.at(rva);
        if (bytes.empty() || run.count == 0) continue;
        std::optional<Insn> last;
        std::uint64_t end = std::uint64_t(rva) + run.size;
        decode(disassembler, bytes, rva, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xffffffffu)), false,
                            false, [&](Insn insn) {
                                out.counts[insn.rva] += run.count;
                                last = std::move(insn);
                            });
        if (!last || last->kind != Insn::Kind::branch || !last->target) continue;
        std::uint32_t next = last->rva + last->size;
        if (*last->target == next) continue;   // both ways lead to the same place
        auto& outcome = out.branches[last->rva];
        for (std::uint8_t i = 0; i < run.nexts; ++i) {
            if (run.next_rva[i] == *last->target) outcome.taken += run.next_count[i];
            if (run.next_rva[i] == next) outcome.not_taken += run.next_count[i];
        }
    }
    return out;
}

std::uint64_t count_at(const Dynamic& d, std::uint32_t rva) {
    auto it = d.counts.find(rva);
    return it == d.counts.end() ? 0 : it->second;
}

// The largest count of an instruction in [rva, end).
std::uint64_t max_count(const Dynamic& d, std::uint32_t rva, std::uint32_t end) {
    std::uint64_t most = 0;
    for (auto it = d.counts.lower_bound(rva); it != d.counts.end() && it->first < end; ++it)
        most = std::max(most, it->second);
    return most;
}

void add_branch(FileCoverage& file, std::uint32_t line, std::uint32_t block, const Dynamic& d, std::uint32_t rva) {
    std::optional<std::uint64_t> taken, not_taken;
    if (count_at(d, rva) > 0) {
        auto it = d.branches.find(rva);
        taken = it == d.branches.end() ? 0 : it->second.taken;
        not_taken = it == d.branches.end() ? 0 : it->second.not_taken;
    }
    file.branches.push_back({line, block, 0, taken});
    file.branches.push_back({line, block, 1, not_taken});
}

void count_blocks(Summary& s, const StaticCode& st, const Dynamic& d) {
    s.blocks = st.leaders.size();
    for (auto rva : st.leaders) s.blocks_hit += count_at(d, rva) > 0;
}

void count_branches(Summary& s, const std::vector<FileCoverage>& files) {
    for (const auto& f : files) {
        for (const auto& b : f.branches) {
            ++s.branches;
            s.branches_taken += b.count.value_or(0) > 0;
        }
    }
}

// The most source files left out of a tracefile that are each named in a
// note; the rest are counted.
constexpr std::size_t kNamedLeftOut = 5;

ModuleCoverage with_lines(const ModuleRuns& runs, const DebugInfo& info, Disassembler& disassembler,
                          const Code& code, std::span<const fs::path> roots) {
    ModuleCoverage out;
    out.module = runs.file;
    // The stretches of code the line table covers, joined where they meet.
    std::vector<CodeRange> stretches;
    for (const auto& l : info.lines) {
        if (!stretches.empty() && stretches.back().end == l.rva) {
            stretches.back().end = l.end;
        } else {
            stretches.push_back({l.rva, l.end});
        }
    }
    StaticCode st = sweep(disassembler, code, stretches, false);
    Dynamic d = replay(disassembler, code, runs);

    // The source files that may be named (sources.h), each once: two names
    // the DWARF gives one file (through a link, say) are one record, since
    // genhtml would add the two up into one page.
    std::vector<bool> has_lines(info.files.size());
    for (const auto& l : info.lines) has_lines[l.file] = true;
    std::vector<std::optional<std::size_t>> file_of(info.files.size());   // DWARF file -> out.files
    std::map<fs::path, std::size_t> by_path;
    std::size_t left_out = 0;
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        if (!has_lines[i]) continue;
        auto admitted = admit_source(info.files[i], roots);
        if (!admitted) {
            if (++left_out <= kNamedLeftOut)
                out.notes.push_back("source file " + info.files[i].string() + " left out of the tracefile: " +
                                    admitted.error().message);
            continue;
        }
        auto [at, added] = by_path.try_emplace(*admitted, out.files.size());
        if (added) out.files.push_back(FileCoverage{.path = std::move(*admitted)});
        file_of[i] = at->second;
    }
    for (const auto& l : info.lines) {
        if (!file_of[l.file]) continue;
        auto& count = out.files[*file_of[l.file]].lines[l.line];
        count = std::max(count, max_count(d, l.rva, l.end));
    }
    // Branches, numbered within their line in address order.
    std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> per_line;
    auto line_of = [&](std::uint32_t rva) -> const LineRange* {
        auto it = std::upper_bound(info.lines.begin(), info.lines.end(), rva,
                                   [](std::uint32_t r, const LineRange& l) { return r < l.rva; });
        if (it == info.lines.begin()) return nullptr;
        --it;
        return rva < it->end && file_of[it->file] ? &*it : nullptr;
    };
    for (const auto& [rva, insn] : st.insns) {
        if (insn.kind != Insn::Kind::branch || !insn.target || *insn.target == rva + insn.size) continue;
        const LineRange* l = line_of(rva);
        if (!l) continue;
        const std::size_t file = *file_of[l->file];
        add_branch(out.files[file], l->line, per_line[{file, l->line}]++, d, rva);
    }
    // A function on the line where it is written, else on the line of its
    // entry (one folded into another has mostly the first only: its code, a
    // jump to that one's, lies outside every line).
    for (const auto& f : info.functions) {
        if (f.declared && f.declared->file < file_of.size() && file_of[f.declared->file]) {
            out.files[*file_of[f.declared->file]].functions.push_back({f.name, f.declared->line, count_at(d, f.rva)});
        } else if (const LineRange* l = line_of(f.rva)) {
            out.files[*file_of[l->file]].functions.push_back({f.name, l->line, count_at(d, f.rva)});
        }
    }
    for (const auto& f : out.files) {
        for (const auto& [line, count] : f.lines) {
            ++out.summary.lines;
            out.summary.lines_hit += count > 0;
        }
    }
    if (left_out > kNamedLeftOut)
        out.notes.push_back(fmt::format("{} more source files left out of the tracefile", left_out - kNamedLeftOut));
    count_blocks(out.summary, st, d);
    count_branches(out.summary, out.files);
    return out;
}

ModuleCoverage with_listing(const ModuleRuns& runs, const pe::Image& image, Disassembler& disassembler,
                            const Code& code) {
    ModuleCoverage out;
    out.module = runs.file;
    StaticCode st = sweep(disassembler, code, code.ranges, true);
    Dynamic d = replay(disassembler, code, runs);
    FileCoverage file;
    std::string listing;
    std::map<std::uint32_t, std::uint32_t> line_of;   // rva -> listing line
    std::uint32_t line = 0;
    for (const auto& [rva, insn] : st.insns) {
        listing += fmt::format("0x{:08x}  {:<24} {}\n", rva, insn.bytes, insn.text);
        line_of[rva] = ++line;
        file.lines[line] = count_at(d, rva);
        if (insn.kind == Insn::Kind::branch && insn.target && *insn.target != rva + insn.size)
            add_branch(file, line, 0, d, rva);
    }
    // The exports that lead into code, as its functions.
    for (const auto& e : image.exports()) {
        auto at = line_of.find(e.rva);
        if (e.forwarder || e.name.empty() || at == line_of.end()) continue;
        file.functions.push_back({text::escape(e.name), at->second, count_at(d, e.rva)});
    }
    out.summary.lines = file.lines.size();
    for (const auto& [l, count] : file.lines) out.summary.lines_hit += count > 0;
    out.files.push_back(std::move(file));
    out.listing = std::move(listing);
    count_blocks(out.summary, st, d);
    count_branches(out.summary, out.files);
    return out;
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    return whole ? fmt::format("{:.1f}%", 100.0 * double(part) / double(whole)) : "-";
}

// An lcov test name: letters, digits and '_'.
std::string test_name(const fs::path& module) {
    std::string name = module.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name.empty() ? "module" : name;
}

}  // namespace

Result<ModuleCoverage> analyse(const ModuleRuns& runs, const std::optional<fs::path>& source_root) {
    auto module = read_module(runs.file);
    if (!module) return std::unexpected(module.error());
    const pe::Image& image = module->image;
    Code code = code_of(image);
    std::uint64_t code_bytes = 0;
    for (const auto& r : code.ranges) code_bytes += r.end - r.rva;
    if (code_bytes > kMaxCodeBytes)
        return fail(ErrorKind::limit, fmt::format("{}: {} bytes of code; coverage analyses at most {}",
                                                  runs.file.string(), code_bytes, kMaxCodeBytes));
    auto opened = emu::Disassembler::open();
    if (!opened) return std::unexpected(opened.error());
    Disassembler& disassembler = *opened;

    // The DWARF: the debug copy's, when it holds this module's code, else
    // the file's own. A debug copy that cannot be used or read, or whose
    // reading fails in any way, leaves a note and the listing.
    std::vector<std::string> notes;
    auto copy = debuginfo::find_debug_copy(runs.file, image);
    std::optional<fs::path> lines_from;
    const files::OpenedInput* lines_file = nullptr;
    if (!copy) {
        notes.push_back(copy.error().message);
    } else if (*copy) {
        lines_from = (*copy)->path;
        lines_file = &(*copy)->file;
    } else {
        lines_from = runs.file;
        lines_file = &module->file;
    }
    std::optional<DebugInfo> info;
    if (lines_from) {
        auto read = debuginfo::read_debug_info(lines_file->fd(), image.image_base(), code.ranges);
        if (!read) {
            notes.push_back(lines_from->filename().string() + ": " + read.error().message);
        } else {
            info = std::move(*read);
        }
    }
    ModuleCoverage out;
    if (info) {
        const auto roots = source_roots(source_root, *info);
        out = with_lines(runs, *info, disassembler, code, roots);
        out.debug_file = lines_from;
        // Not one source file may be named: the listing then, so that the
        // tracefile still shows what ran.
        if (out.files.empty()) {
            notes.insert(notes.end(), out.notes.begin(), out.notes.end());
            notes.push_back("no source file it names may be named in the tracefile: instructions instead of lines");
            out = with_listing(runs, image, disassembler, code);
        }
    } else {
        out = with_listing(runs, image, disassembler, code);
    }
    if (!info && notes.empty()) notes.push_back("no DWARF line information: instructions instead of lines");
    notes.insert(notes.end(), out.notes.begin(), out.notes.end());
    out.notes = std::move(notes);
    return out;
}

Result<std::vector<debuginfo::Function>> module_functions(const fs::path& module_file) {
    auto module = read_module(module_file);
    if (!module) return std::unexpected(module.error());
    const pe::Image& image = module->image;
    const Code code = code_of(image);
    std::uint64_t code_bytes = 0;
    for (const auto& r : code.ranges) code_bytes += r.end - r.rva;
    if (code_bytes > kMaxCodeBytes) return std::vector<Function>{};
    // The same DWARF coverage reads: the debug copy's when it holds this
    // module's code, else the file's own, in the contained reader.
    auto copy = debuginfo::find_debug_copy(module_file, image);
    if (!copy) return std::vector<Function>{};
    const files::OpenedInput& from = *copy ? (*copy)->file : module->file;
    auto info = debuginfo::read_debug_info(from.fd(), image.image_base(), code.ranges);
    if (!info) return std::unexpected(info.error());
    if (!*info) return std::vector<Function>{};
    std::vector<Function> functions = std::move((*info)->functions);
    for (auto& f : functions) f.name = std::string(debuginfo::without_parameters(f.name));
    return functions;
}

std::string summary_line(const ModuleCoverage& c) {
    const Summary& s = c.summary;
    return fmt::format("{}: {} {} of {} ({}), blocks {} of {}, branches {} of {} taken",
                       text::escape(c.module.filename().string()), c.listing ? "instructions" : "lines", s.lines_hit,
                       s.lines, percent(s.lines_hit, s.lines), s.blocks_hit, s.blocks, s.branches_taken, s.branches);
}

fs::path listing_path(const fs::path& tracefile, const fs::path& module) {
    fs::path out = tracefile;
    out += "." + module.filename().string() + ".s";
    return out;
}

namespace {

// A function's name as the tracefile holds it: escaped as all untrusted
// text, and without a comma, since lcov (1.16, Debian 12's) ends the name
// at the first one: "f(int, char)" is written "f(int; char)".
std::string lcov_function_name(const std::string& name) {
    std::string out = text::escape(name);
    std::replace(out.begin(), out.end(), ',', ';');
    return out;
}

// The records of one module under the test name `name`, each source file
// once, each function name once within its file (the two constructors
// C++ makes of one, two functions whose names differ only in a comma).
std::string module_records(const ModuleCoverage& module, const std::string& name,
                           const std::optional<fs::path>& listing_path) {
    std::string out;
    for (const auto& file : module.files) {
        const fs::path source = module.listing && listing_path ? fs::absolute(*listing_path) : file.path;
        out += "TN:" + name + "\n";
        out += "SF:" + text::escape(source.string()) + "\n";
        std::map<std::string, FunctionCount> functions;   // by the name written
        for (const auto& f : file.functions) {
            auto [at, added] = functions.try_emplace(lcov_function_name(f.name), f);
            if (added) continue;
            at->second.line = std::min(at->second.line, f.line);
            at->second.count += f.count;
        }
        std::vector<std::pair<std::string, FunctionCount>> in_order(functions.begin(), functions.end());
        std::stable_sort(in_order.begin(), in_order.end(),
                         [](const auto& a, const auto& b) { return a.second.line < b.second.line; });
        std::uint64_t functions_hit = 0;
        for (const auto& [written, f] : in_order) out += fmt::format("FN:{},{}\n", f.line, written);
        for (const auto& [written, f] : in_order) {
            out += fmt::format("FNDA:{},{}\n", f.count, written);
            functions_hit += f.count > 0;
        }
        out += fmt::format("FNF:{}\nFNH:{}\n", in_order.size(), functions_hit);
        std::uint64_t taken = 0;
        for (const auto& b : file.branches) {
            out += fmt::format("BRDA:{},{},{},{}\n", b.line, b.block, b.branch, b.count ? std::to_string(*b.count) : "-");
            taken += b.count.value_or(0) > 0;
        }
        out += fmt::format("BRF:{}\nBRH:{}\n", file.branches.size(), taken);
        std::uint64_t hit = 0;
        for (const auto& [line, count] : file.lines) {
            out += fmt::format("DA:{},{}\n", line, count);
            hit += count > 0;
        }
        out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file.lines.size(), hit);
    }
    return out;
}

// Each module's test name, told apart: "QV_VornVA", "m", "m_2".
std::vector<std::string> test_names(const std::vector<ModuleCoverage>& modules) {
    std::vector<std::string> out;
    std::set<std::string> names;
    for (const auto& module : modules) {
        std::string name = test_name(module.module);
        for (int n = 2; !names.insert(name).second; ++n) name = test_name(module.module) + "_" + std::to_string(n);
        out.push_back(std::move(name));
    }
    return out;
}

// Where write_tracefile puts module i's listing and its own tracefile:
// beside `tracefile`, named after the module; two modules of one file name
// (from two folders) are "m.gau" and "m_2.gau".
struct ModuleFiles {
    fs::path listing, tracefile;
};

std::vector<ModuleFiles> module_files(const fs::path& tracefile, const std::vector<ModuleCoverage>& modules) {
    std::vector<ModuleFiles> out;
    std::set<std::string> taken;
    for (const auto& m : modules) {
        fs::path name = m.module.filename();
        for (int n = 2; !taken.insert(name.string()).second; ++n)
            name = m.module.stem().string() + "_" + std::to_string(n) + m.module.extension().string();
        out.push_back({listing_path(tracefile, name), module_tracefile_path(tracefile, name)});
    }
    return out;
}

}  // namespace

std::string lcov_tracefile(const std::vector<ModuleCoverage>& modules, const std::vector<fs::path>& listing_paths) {
    const auto names = test_names(modules);
    std::string out;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const bool listed = m < listing_paths.size() && !listing_paths[m].empty();
        out += module_records(modules[m], names[m], listed ? std::optional(listing_paths[m]) : std::nullopt);
    }
    return out;
}

fs::path module_tracefile_path(const fs::path& tracefile, const fs::path& module) {
    fs::path out = tracefile;
    out += "." + module.filename().string() + ".info";
    return out;
}

Result<void> write_tracefile(const fs::path& tracefile, const std::vector<ModuleCoverage>& modules) {
    const auto files = module_files(tracefile, modules);
    const auto names = test_names(modules);
    std::vector<files::FileUse> uses{{.role = "the coverage tracefile", .path = tracefile, .output = true}};
    std::vector<fs::path> listings(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        uses.push_back({.role = "the module", .path = modules[i].module});
        if (modules[i].debug_file) uses.push_back({.role = "the module's debug copy", .path = *modules[i].debug_file});
        uses.push_back({.role = "a module's coverage tracefile", .path = files[i].tracefile, .output = true});
        if (!modules[i].listing) continue;
        listings[i] = files[i].listing;
        uses.push_back({.role = "a coverage listing", .path = listings[i], .output = true});
    }
    if (auto clash = files::find_clash(uses)) return fail(ErrorKind::usage, files::describe(*clash));
    const auto write = [](const fs::path& path, const char* what, const std::string& text) -> Result<void> {
        if (auto r = files::write_output(path, what, text); !r)
            return fail(r.error().kind, path.string() + ": " + r.error().message);
        return {};
    };
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (!modules[i].listing) continue;
        if (auto r = write(listings[i], "coverage listing", *modules[i].listing); !r) return r;
    }
    // Each module on its own, for one genhtml page of it: genhtml adds up
    // the records of one source file whatever their test names, and the
    // three gauges share the frame's sources.
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto listing = modules[i].listing ? std::optional(listings[i]) : std::nullopt;
        if (auto r = write(files[i].tracefile, "coverage tracefile", module_records(modules[i], names[i], listing)); !r)
            return r;
    }
    // Then all of them, each under its test name.
    return write(tracefile, "coverage tracefile", lcov_tracefile(modules, listings));
}

}  // namespace panelhost::coverage
