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

// The files a tracefile for these modules may not land on: each module and
// its debug copy beside it, as inputs of the command (for files_apart).
void add_coverage_files(const std::string& tracefile, const std::vector<std::string>& modules,
                        std::vector<files::FileUse>& uses);

// Works out the coverage of every module the recorder saw, writes the
// tracefile (and the listings of modules without DWARF beside it) and
// prints one summary line per module to `report`. `source_root` as given
// to --source-root (empty: none).
Outcome write_coverage(const coverage::Recorder& recorder, const std::string& tracefile, const std::string& source_root,
                       std::ostream& report);

}  // namespace panelhost::cli
