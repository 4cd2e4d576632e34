// The recordings of a served session, made on the runner's thread as the
// inputs are applied (timeline/recorder.h): `serve --record FILE` writes
// one to files as it goes, and the page's recorder keeps one in memory for
// the page to download.
//
// Files: the timeline is FILE, the actions file beside it (FILE with its
// .csv replaced by .actions, or .actions added). Both are written as
// FILE.partial and ACTIONS.partial while the session goes on (files/
// output.h's GrowingFile): each cycle's lines as soon as the cycle has run,
// synced to the disk once a second; at a clean end (Ctrl-C, SIGTERM) they
// are renamed over FILE and ACTIONS, which stay as they were until then.
// After a crash the .partial files hold the session up to its last cycle
// (whole lines: they replay as they are).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/output.h"
#include "timeline/recorder.h"

namespace panelhost::serve {

// The actions file that goes with a recorded timeline.
std::filesystem::path actions_beside(const std::filesystem::path& timeline);

// The two files of `--record FILE`, opened (as .partial) before serving.
struct RecordFiles {
    static Result<std::shared_ptr<RecordFiles>> open(const std::filesystem::path& timeline);
    // Nothing was served: the .partial files are removed.
    void discard();
    std::unique_ptr<files::GrowingFile> timeline, actions;
};

// What the page's recorder made, once stopped: the two files' text.
struct PageRecord {
    std::uint64_t number = 0;     // 1 for the first recording of the session, ...
    std::uint64_t first_cycle = 0, last_cycle = 0;
    std::string timeline, actions;
};

// The page's recordings hold at most this much text, both files together.
inline constexpr std::size_t kMaxPageRecording = std::size_t(16) << 20;

// One recording under way.
class Recording {
public:
    // To files (`files` set) or kept in memory.
    Recording(std::shared_ptr<RecordFiles> files, timeline::Recorder recorder);

    timeline::Recorder& recorder() { return recorder_; }
    const timeline::Recorder& recorder() const { return recorder_; }
    // Whether it still takes inputs (no error, no limit reached).
    bool on() const { return !stopped_; }
    // Cycle `cycle` has run: what came is written (files), with a row of
    // the time at least once a second; the files synced once a second.
    void cycle_done(std::uint64_t cycle, std::chrono::steady_clock::time_point now);
    // The end: the timeline reaches the last cycle; files are synced and
    // renamed over their names. The error, if the recording failed on the
    // way or now.
    Result<void> finish(std::optional<std::uint64_t> last_cycle);
    // Why it stopped before its end (a write error, a limit reached).
    const std::optional<std::string>& stopped_why() const { return stopped_why_; }
    // In memory: the text so far.
    const std::string& timeline_text() const { return timeline_; }
    const std::string& actions_text() const { return actions_; }

private:
    void write();
    void stop(std::string why);

    std::shared_ptr<RecordFiles> files_;
    timeline::Recorder recorder_;
    std::string timeline_, actions_;
    std::chrono::steady_clock::time_point synced_{};
    std::optional<std::uint64_t> reached_;
    bool stopped_ = false;
    std::optional<std::string> stopped_why_;
    std::optional<Error> error_;
};

}  // namespace panelhost::serve
