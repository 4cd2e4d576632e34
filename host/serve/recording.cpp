#include "serve/recording.h"

#include "base/strings.h"

namespace panelhost::serve {

namespace fs = std::filesystem;

namespace {

// How often a recording reaches the disk: a crash loses at most this much.
constexpr auto kSyncEvery = std::chrono::seconds(1);

}  // namespace

fs::path actions_beside(const fs::path& timeline) {
    fs::path p = timeline;
    if (lower(p.extension().string()) == ".csv") return p.replace_extension(".actions");
    p += ".actions";
    return p;
}

Result<std::shared_ptr<RecordFiles>> RecordFiles::open(const fs::path& timeline) {
    auto files = std::make_shared<RecordFiles>();
    auto t = files::GrowingFile::open(timeline, "recording");
    if (!t) return fail(t.error().kind, t.error().message, timeline);
    const fs::path actions = actions_beside(timeline);
    auto a = files::GrowingFile::open(actions, "recording's actions file");
    if (!a) {
        // Nothing left behind of a recording that never started.
        std::error_code ec;
        fs::remove((*t)->partial(), ec);
        return fail(a.error().kind, a.error().message, actions);
    }
    files->timeline = std::move(*t);
    files->actions = std::move(*a);
    return files;
}

void RecordFiles::discard() {
    std::error_code ec;
    for (auto* file : {timeline.get(), actions.get()})
        if (file) fs::remove(file->partial(), ec);
    timeline.reset();
    actions.reset();
}

Recording::Recording(std::shared_ptr<RecordFiles> files, timeline::Recorder recorder)
    : files_(std::move(files)), recorder_(std::move(recorder)), synced_(std::chrono::steady_clock::now()) {}

void Recording::stop(std::string why) {
    stopped_ = true;
    stopped_why_ = std::move(why);
}

void Recording::write() {
    timeline::RecordedText text = recorder_.take();
    if (text.empty()) return;
    if (files_) {
        // The actions first: a timeline that reaches a cycle has every
        // action up to it beside it.
        for (auto [file, lines] : {std::pair{files_->actions.get(), &text.actions}, std::pair{files_->timeline.get(), &text.timeline}})
            if (auto r = file->append(*lines); !r) {
                error_ = Error(r.error().kind, r.error().message, std::nullopt, file->partial());
                return stop(file->partial().string() + ": " + r.error().message);
            }
        return;
    }
    if (timeline_.size() + actions_.size() + text.timeline.size() + text.actions.size() > kMaxPageRecording)
        return stop("the recording reached " + std::to_string(kMaxPageRecording >> 20) +
                    " MiB, the most the page keeps: it ends at the cycle before");
    timeline_ += text.timeline;
    actions_ += text.actions;
}

void Recording::cycle_done(std::uint64_t cycle, std::chrono::steady_clock::time_point now) {
    if (stopped_) return;
    const bool second = now - synced_ >= kSyncEvery;
    // A cycle that had inputs, and an idle one once a second, extend the
    // timeline to it.
    if (recorder_.busy() || second) {
        recorder_.reach(cycle);
        reached_ = cycle;
    }
    write();
    if (stopped_) return;
    if (second) {
        synced_ = now;
        if (files_)
            for (auto* file : {files_->actions.get(), files_->timeline.get()})
                if (auto r = file->sync(); !r) {
                    error_ = Error(r.error().kind, r.error().message, std::nullopt, file->partial());
                    return stop(file->partial().string() + ": " + r.error().message);
                }
    }
    if (auto full = recorder_.full()) stop(*full + ": the recording stops here");
}

Result<void> Recording::finish(std::optional<std::uint64_t> last_cycle) {
    if (!stopped_ && last_cycle && (!reached_ || *reached_ < *last_cycle)) {
        recorder_.reach(*last_cycle);
        write();
    }
    if (error_) return std::unexpected(*error_);
    if (!files_) return {};
    // Both synced and closed, and both names checked, before either takes
    // its name: an older pair is replaced whole or left as it was (a
    // timeline that cannot take its name would otherwise leave the older
    // timeline beside the new actions). The timeline last: once it has its
    // name, the recording is whole.
    const auto both = {files_->actions.get(), files_->timeline.get()};
    for (auto* file : both)
        if (auto r = file->seal(); !r) return fail(r.error().kind, r.error().message, file->path());
    for (auto* file : both)
        if (auto r = file->can_finish(); !r) return fail(r.error().kind, r.error().message, file->path());
    for (auto* file : both)
        if (auto r = file->finish(); !r) return fail(r.error().kind, r.error().message, file->path());
    return {};
}

}  // namespace panelhost::serve
