// `--coverage FILE` (run, validate): which instructions of each loaded
// module ran, written as an lcov tracefile once the command has run, with
// one summary line per module.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"
#include "coverage/recorder.h"

namespace panelhost::cli {

CLI::Option* add_coverage_option(CLI::App& command, std::string& path);
// `--source-root DIR`, with --coverage only: the folder whose files the
// tracefile may name (coverage/sources.h). An existing folder; empty (the
// default) means the folders the module's build names for its sources.
CLI::Option* add_source_root_option(CLI::App& command, std::string& dir, CLI::Option* coverage);

// The files coverage adds to the command's, for files_apart: the tracefile,
// each module's own tracefile and its listing (as outputs), and each
// module's debug copy beside it (as an input). Whether a module gets a
// listing is known only once its debug copy has been read, after the run:
// every module's listing name is kept for it from the start, whether or not
// it is written ("cov.info.m.gau.s", "cov.info.m.gau.info";
// "cov.info.m_2.gau.s" and on for modules of one name).
void add_coverage_files(const std::string& tracefile, const std::vector<std::string>& modules,
                        std::vector<files::FileUse>& uses);

// The libraries a module loads as it runs have tracefiles and listings
// too, under names known only then: no other file of the command may be
// named as a module's file beside the tracefile ("<tracefile>.<anything>.s"
// or ".info" in its folder, by the name given or the file a link leads
// to); if one is, one error naming it (exit 2). With `uses` as files_apart
// takes them, after add_coverage_files.
Outcome listings_apart(const std::string& tracefile, const std::vector<files::FileUse>& uses);

// Works out the coverage of every module the recorder saw, writes the
// tracefile, each module's own beside it (and the listings of modules
// without DWARF) and prints one summary line per module to `report`.
// `source_root` as given to --source-root (empty: none).
Outcome write_coverage(const coverage::Recorder& recorder, const std::string& tracefile, const std::string& source_root,
                       std::ostream& report);

}  // namespace panelhost::cli
