// Where a verb's report goes: standard output, or with `--output FILE` that
// file, replaced once the report is whole (files/output.h) and never one of
// the command's inputs.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"
#include "files/output.h"

namespace panelhost::cli {

class ReportOutput {
public:
    // `path` empty: standard output. `inputs` are the files the command
    // reads, which the report may not replace.
    static Result<ReportOutput> open(Context& context, const std::string& path, std::vector<files::FileUse> inputs);

    std::ostream& stream() { return *stream_; }
    bool to_file() const { return file_ != nullptr; }
    // The file replaces the old one; an error (exit 2) if it could not be
    // written. Nothing to do for standard output.
    Outcome commit();

private:
    std::string path_;
    std::unique_ptr<files::OutputFile> file_;
    std::ostream* stream_ = nullptr;
};

// Where a verb's trace and its report for a person go: `--trace FILE` to
// that file, replaced once whole; `--trace -` to standard output, the
// report then to standard error; no trace: the report to standard output.
class TraceOutput {
public:
    static Result<TraceOutput> open(Context& context, const std::string& path);

    // Null without a trace.
    std::ostream* trace() const { return trace_; }
    std::ostream& report() const { return *report_; }
    // The trace file replaces the old one; an error (exit 2) if it could
    // not be written. Nothing to do for standard output or no trace.
    Outcome commit();

private:
    std::string path_;
    std::unique_ptr<files::OutputFile> file_;
    std::ostream* trace_ = nullptr;
    std::ostream* report_ = nullptr;
};

}  // namespace panelhost::cli
