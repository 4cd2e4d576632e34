// Golden frames on the command line: `--expect GOLDEN.png` compares the
// picture a verb draws with a committed one; `--threshold C[,N]` allows a
// per-channel difference of C on up to N pixels; `--diff OUT.png` writes the
// differences on a mismatch; `--update` writes the golden instead.
//
// Exit codes: 1 when the picture does not match; 2 when the golden is
// missing or unreadable (unless --update), a file cannot be written, or the
// options do not go together.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "render/pixels.h"

namespace panelhost::cli {

struct GoldenOptions {
    std::string expect;
    std::string threshold;
    std::string diff;
    bool update = false;

    bool wanted() const { return !expect.empty(); }
};

// Options that cannot work together (--diff, --threshold or --update without
// --expect; --update with --diff or --threshold) are usage errors. Returns
// --expect, for a verb to exclude it where it draws no picture.
CLI::Option* add_golden_options(CLI::App& command, GoldenOptions& options);

// Whether the golden can be read (or, with --update, need not be): checked
// before the verb runs anything; an input error (exit 2) if not.
Outcome golden_usable(const GoldenOptions& options);

// The files the options name, for Context::files_apart: the golden as an
// input (or with --update an output), the diff as an output.
void add_golden_files(const GoldenOptions& options, std::vector<files::FileUse>& uses);

// Compares (or with --update writes) the golden: a mismatch is an error of
// kind mismatch (exit 1), a golden it cannot use or write one of kind input
// or output (exit 2).
Outcome check_golden(const Context& context, const GoldenOptions& options, const render::Frame& frame);

}  // namespace panelhost::cli
