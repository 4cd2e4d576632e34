/*
 * Picks where a verb's report and trace are written. Each open starts on the context's standard
 * streams and switches to an OutputFile only when a path is given. A report file must first be
 * apart from every input. commit flushes and replaces the old file only when one was opened.
 */
#include "cli/report_output.h"

namespace panelhost::cli {

Result<ReportOutput> ReportOutput::open(Context& context, const std::string& path, std::vector<files::FileUse> inputs) {
    ReportOutput r;
    r.stream_ = &context.out;
    if (path.empty()) return r;
    // The report is added as a written use, so files_apart refuses a path equal to any input.
    inputs.push_back({"--output", path, true});
    if (auto apart = files_apart(inputs); !apart) return std::unexpected(apart.error());
    auto file = files::OutputFile::open(path, "report");
    if (!file) return about(path, file.error());
    r.path_ = path;
    r.file_ = std::move(*file);
    // The stream lives inside the heap-held OutputFile, so it stays valid when r is moved out.
    r.stream_ = &r.file_->stream();
    return r;
}

Outcome ReportOutput::commit() {
    if (!file_) return {};
    // Buffered report text must reach the file before commit replaces the old one.
    stream_->flush();
    if (auto r = file_->commit(); !r) return about(path_, r.error());
    return {};
}

Result<TraceOutput> TraceOutput::open(Context& context, const std::string& path) {
    TraceOutput t;
    t.report_ = &context.out;
    if (path == "-") {
        // With "-", the trace takes stdout and the report moves to stderr.
        t.trace_ = &context.out;
        t.report_ = &context.err;
    } else if (!path.empty()) {
        auto file = files::OutputFile::open(path, "trace");
        if (!file) return about(path, file.error());
        t.path_ = path;
        t.file_ = std::move(*file);
        t.trace_ = &t.file_->stream();
    }
    return t;
}

Outcome TraceOutput::commit() {
    if (!file_) return {};
    if (auto r = file_->commit(); !r) return about(path_, r.error());
    return {};
}

}  // namespace panelhost::cli
