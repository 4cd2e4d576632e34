#include "cli/coverage_output.h"

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <system_error>

#include "cli/options.h"
#include "coverage/report.h"
#include "text/untrusted.h"

namespace panelhost::cli {

CLI::Option* add_coverage_option(CLI::App& command, std::string& path) {
    return command
        .add_option("--coverage", path,
                    "write which lines and branches of each loaded module ran to FILE, an lcov tracefile "
                    "(genhtml makes it a page), and print one summary line per module")
        ->type_name("FILE");
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kTracefileRole = "--coverage";
constexpr const char* kListingRole = "--coverage's listing";

// The listing names kept for these modules, as write_tracefile names them:
// two modules of one file name (from two folders) get "m.gau" and "m_2.gau".
std::vector<fs::path> listing_names(const std::string& tracefile, const std::vector<std::string>& modules) {
    std::vector<fs::path> names;
    std::map<std::string, int> seen;
    for (const std::string& m : modules) {
        const fs::path module = fs::path(m).filename();
        const int n = ++seen[module.string()];
        names.push_back(n == 1 ? coverage::listing_path(tracefile, module)
                               : coverage::listing_path(tracefile, module.stem().string() + "_" + std::to_string(n) +
                                                                       module.extension().string()));
    }
    return names;
}

// A path's folder, resolved, and its name: where a rename onto it lands.
std::pair<fs::path, std::string> entry_of(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return {fs::weakly_canonical(absolute.parent_path(), ec), absolute.filename().string()};
}

}  // namespace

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
    if (tracefile.empty()) return;
    uses.push_back({kTracefileRole, tracefile, true});
    for (const std::string& m : modules) {
        const std::string debug = m + ".debug";
        std::error_code ec;
        if (std::filesystem::exists(debug, ec)) uses.push_back({"the module's debug copy", debug, false});
    }
    for (const fs::path& listing : listing_names(tracefile, modules))
        uses.push_back({kListingRole, listing, true});
}

Outcome listings_apart(const std::string& tracefile, const std::vector<files::FileUse>& uses) {
    if (tracefile.empty()) return {};
    const auto [folder, name] = entry_of(tracefile);
    const std::string prefix = name + ".";
    const auto is_listing = [&](const std::pair<fs::path, std::string>& entry) {
        return entry.first == folder && entry.second.size() > prefix.size() + 2 && entry.second.starts_with(prefix) &&
               entry.second.ends_with(".s");
    };
    for (const files::FileUse& use : uses) {
        if (use.path.empty() || (use.output && (use.role == kTracefileRole || use.role == kListingRole)))
            continue;
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(use.path, ec), ec);
        if (!is_listing(entry_of(use.path)) && (ec || !is_listing(entry_of(resolved)))) continue;
        const std::string other = use.output ? use.role + " " + use.path.string() : use.role + " (" + use.path.string() + ")";
        return usage_error("--coverage " + tracefile + ": " + other + " is named as a listing beside it (" + tracefile +
                           ".MODULE.s), which the command may write; " +
                           (use.output ? "two outputs cannot share a file" : "an output never replaces an input"));
    }
    return {};
}

Outcome write_coverage(const coverage::Recorder& recorder, const std::string& tracefile, const std::string& source_root,
                       std::ostream& report) {
    std::vector<coverage::ModuleCoverage> modules;
    std::optional<std::filesystem::path> root;
    if (!source_root.empty()) root = source_root;
    for (const auto& [file, runs] : recorder.modules()) {
        auto analysed = coverage::analyse(*runs, root);
        if (!analysed) return about(file, analysed.error());
        modules.push_back(std::move(*analysed));
    }
    if (auto r = coverage::write_tracefile(tracefile, modules); !r) return std::unexpected(r.error());
    for (const auto& m : modules) {
        report << "coverage: " << coverage::summary_line(m) << '\n';
        for (const std::string& note : m.notes)
            report << "coverage: " << text::escape(m.module.filename().string()) << ": " << text::escape(note) << '\n';
    }
    report.flush();
    return {};
}

}  // namespace panelhost::cli
