#include "cli/coverage_output.h"

#include <CLI/CLI.hpp>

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
    uses.push_back({"--coverage", tracefile, true});
    for (const std::string& m : modules) {
        const std::string debug = m + ".debug";
        std::error_code ec;
        if (std::filesystem::exists(debug, ec)) uses.push_back({"the module's debug copy", debug, false});
    }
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
