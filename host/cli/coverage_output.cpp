/*
 * Registers --coverage and --source-root, names the files coverage will read and write so the
 * command can keep them apart, and writes the coverage once the run is over. add_coverage_files
 * puts the tracefile, each module's listing and module tracefile (named by module_names) and each
 * existing ".debug" copy into the shared uses list. listings_apart then scans that list for any
 * other file that falls among the tracefile's "<name>.*.s" or ".info" siblings. write_coverage
 * analyses every module the recorder saw, writes them all through write_tracefile, then prints one
 * summary line per module with its notes. The role strings tie add_coverage_files to
 * listings_apart, which recognises coverage's own outputs by role.
 */
#include "cli/coverage_output.h"

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "cli/options.h"
#include "coverage/report.h"
#include "text/untrusted.h"

namespace panelhost::cli {

CLI::Option* add_coverage_option(CLI::App& command, std::string& path) {
    return command
        .add_option("--coverage", path,
                    "write which lines, branches and functions of each loaded module ran to FILE, an lcov "
                    "tracefile, and each module's alone to FILE.MODULE.info (genhtml makes each one a page of "
                    "that module), and print one summary line per module")
        ->type_name("FILE");
}

namespace {

namespace fs = std::filesystem;

// listings_apart skips an output whose role is one of these three, so a use added under any other
// role text would be reported as clashing with its own tracefile.
constexpr const char* kTracefileRole = "--coverage";
constexpr const char* kListingRole = "--coverage's listing";
constexpr const char* kModuleTracefileRole = "--coverage's module tracefile";

// The module names these modules' files beside the tracefile carry, as
// write_tracefile names them: two modules of one file name (from two
// folders) are "m.gau" and "m_2.gau".
std::vector<fs::path> module_names(const std::vector<std::string>& modules) {
    // Modules are numbered by bare file name in the order given: "a/m.gau", "b/m.gau", "c/m.gau"
    // give m.gau, m_2.gau, m_3.gau, and a name without an extension such as "m" becomes "m_2".
    std::vector<fs::path> names;
    std::map<std::string, int> seen;
    for (const std::string& m : modules) {
        const fs::path module = fs::path(m).filename();
        // The first module of a name gets 1 and keeps its name unchanged, and each later one with
        // that file name gets the next count.
        const int n = ++seen[module.string()];
        names.push_back(n == 1 ? module
                               : fs::path(module.stem().string() + "_" + std::to_string(n) + module.extension().string()));
    }
    return names;
}

// A path's folder, resolved, and its name: where a rename onto it lands.
std::pair<fs::path, std::string> entry_of(const fs::path& path) {
    // Errors are not reported. Only the folder is canonicalised, so a file that is itself a link
    // is compared under the name it was given, not its target.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return {fs::weakly_canonical(absolute.parent_path(), ec), absolute.filename().string()};
}

}  // namespace

// needs(coverage) makes CLI11 reject --source-root without --coverage, and existing_folder lets
// the empty default through.
CLI::Option* add_source_root_option(CLI::App& command, std::string& dir, CLI::Option* coverage) {
    return command
        .add_option("--source-root", dir,
                    "with --coverage: name in the tracefile only source files inside DIR (default: the folders the "
                    "module's build names for its sources)")
        ->check(existing_folder())
        ->needs(coverage);
}

void add_coverage_files(const std::string& tracefile, const std::vector<std::string>& modules,
                        std::vector<files::FileUse>& uses) {
    // Without --coverage the command gets no coverage files at all, and listings_apart returns at
    // once on the same empty string.
    if (tracefile.empty()) return;
    uses.push_back({kTracefileRole, tracefile, true});
    for (const std::string& m : modules) {
        const std::string debug = m + ".debug";
        std::error_code ec;
        // A debug copy is listed as an input only if it exists when this runs, and a failed
        // existence check counts as absent.
        if (std::filesystem::exists(debug, ec)) uses.push_back({"the module's debug copy", debug, false});
    }
    // Listing and module tracefile names are reserved for every module up front, because whether a
    // listing is written is known only after the run.
    for (const fs::path& module : module_names(modules)) {
        uses.push_back({kListingRole, coverage::listing_path(tracefile, module), true});
        uses.push_back({kModuleTracefileRole, coverage::module_tracefile_path(tracefile, module), true});
    }
}

Outcome listings_apart(const std::string& tracefile, const std::vector<files::FileUse>& uses) {
    if (tracefile.empty()) return {};
    // For a tracefile "out/cov.info" this gives the resolved "out" folder and the prefix
    // "cov.info.".
    const auto [folder, name] = entry_of(tracefile);
    const std::string prefix = name + ".";
    const auto is_listing = [&](const std::pair<fs::path, std::string>& entry) {
        if (entry.first != folder || !entry.second.starts_with(prefix)) return false;
        // At least one character must sit between the prefix and the suffix: "cov.info.x.s" (12
        // characters, more than 9+2) matches, but "cov.info.s" and "cov.info..s" do not.
        for (const std::string_view suffix : {".s", ".info"})
            if (entry.second.size() > prefix.size() + suffix.size() && entry.second.ends_with(suffix)) return true;
        return false;
    };
    for (const files::FileUse& use : uses) {
        // Empty paths and coverage's own outputs are skipped. A debug copy has an unlisted role
        // and is an input, so it is still checked.
        if (use.path.empty() || (use.output && (use.role == kTracefileRole || use.role == kListingRole ||
                                                use.role == kModuleTracefileRole)))
            continue;
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(use.path, ec), ec);
        // The path is tested as given first and then resolved through links. The resolved form is
        // skipped if resolving set an error.
        if (!is_listing(entry_of(use.path)) && (ec || !is_listing(entry_of(resolved)))) continue;
        const std::string other = use.output ? use.role + " " + use.path.string() : use.role + " (" + use.path.string() + ")";
        // Only the first clash is reported, as a usage error.
        return usage_error("--coverage " + tracefile + ": " + other + " is named as a module's file beside it (" +
                           tracefile + ".MODULE.s or .info), which the command may write; " +
                           (use.output ? "two outputs cannot share a file" : "an output never replaces an input"));
    }
    return {};
}

Outcome write_coverage(const coverage::Recorder& recorder, const std::string& tracefile, const std::string& source_root,
                       std::ostream& report) {
    std::vector<coverage::ModuleCoverage> modules;
    std::optional<std::filesystem::path> root;
    // An empty --source-root means no root, and analyse is given nullopt.
    if (!source_root.empty()) root = source_root;
    for (const auto& [file, runs] : recorder.modules()) {
        auto analysed = coverage::analyse(*runs, root);
        // The first module that cannot be analysed ends the call before anything is written.
        if (!analysed) return about(file, analysed.error());
        modules.push_back(std::move(*analysed));
    }
    // The tracefile is written only after every module has been analysed.
    if (auto r = coverage::write_tracefile(tracefile, modules); !r) return std::unexpected(r.error());
    for (const auto& m : modules) {
        report << "coverage: " << coverage::summary_line(m) << '\n';
        for (const std::string& note : m.notes)
            report << "coverage: " << text::escape(m.module.filename().string()) << ": " << text::escape(note) << '\n';
    }
    // Flushing here gets the summary lines out before anything the caller writes next.
    report.flush();
    return {};
}

}  // namespace panelhost::cli
