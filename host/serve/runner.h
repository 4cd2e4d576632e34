// The runner of `panelhost serve`: one thread that owns the panel host and
// makes every guest call. It opens the gauge (or the panel window), runs an
// update cycle of every gauge at the given rate, draws the picture and
// publishes a snapshot of what the page shows. Other threads only post
// token changes to its queue and read the latest snapshot.
//
// A gauge that faults keeps its message in the snapshot and is tried again
// once a token changes; the others go on. When a module file changes on
// disk (a rebuild), the runner waits until it has stopped changing, opens
// the window afresh with the same token values and carries on with it; if
// that fails, the old window stays and the snapshot says why. It notices a
// change by polling the module files' stamps, or, when watching, through
// inotify on the module files, the panel file, the tokens file and the
// events file (by what their paths name now), which are then read again on
// each reload. The failure keys switched on stay on in the new window. A
// reload (or a stop) waits for no more than the gauge under way: the rest
// of a long cycle is given up for it, except a window's first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "panelfile/panel_file.h"
#include "panelfile/tokens_file.h"
#include "serve/recording.h"
#include "serve/state.h"
#include "timeline/timeline.h"
#include "window/panel_window.h"

namespace panelhost::serve {

struct Source {
    std::filesystem::path file;          // a .gau, or a panel file
    std::optional<panelfile::PanelFile> panel;   // set for a panel file
    int window = 0;
    window::PanelWindow::Options options;     // module and library folders
    panelfile::TokenNames names;
    std::vector<std::pair<std::uint32_t, double>> initial;   // --set
    double rate = 18.0;                  // update cycles per second
    std::chrono::milliseconds settle{500};   // a changed file must rest this long before it is loaded
    bool watch = false;                  // inotify, and the panel and tokens files too
    std::filesystem::path tokens_file;   // the file `names` came from; empty: none
    panel::EventTable events;            // what the gauges' events do to the tokens
    std::filesystem::path events_file;   // the file `events` came from; empty: none
    std::vector<std::uint32_t> failures; // failure keys switched on from the start (--fail)
    // --record: the files the session is written to as it goes, from its
    // first cycle (opened before serving; finished when the runner stops).
    std::shared_ptr<RecordFiles> record;
    std::vector<std::string> about;      // comment lines at the top of a recording
    // --timeline (--actions): a recorded flight played live, from its start,
    // at the rate's flight time per cycle times the speed; the page plays,
    // pauses, seeks and changes the speed.
    std::shared_ptr<const timeline::Timeline> timeline;
    std::vector<timeline::Action> actions;
};

// What the page shows, as the runner last drew it.
struct Snapshot {
    State state;
    std::shared_ptr<const std::vector<std::uint8_t>> rgba;   // state.width * state.height * 4, straight alpha
};

// A token change posted to the runner, numbered in the order posted.
struct TokenChange {
    std::uint64_t id = 0;
    std::uint32_t token = 0;
    double value = 0.0;
};

// A pointer action the page sent, at a window pixel; `gone`: the pointer
// left the picture (no action).
struct PointerPost {
    std::uint64_t id = 0;
    std::uint32_t action = 0;   // one MouseFlag bit
    int x = 0, y = 0;
    bool gone = false;
};

// A failure key switched on or off from the page.
struct FailurePost {
    std::uint64_t id = 0;
    std::uint32_t key = 0;
    bool on = false;
};

// The page's recorder started or stopped: at this point of the inputs.
struct RecordPost {
    std::uint64_t id = 0;
    bool on = false;
};

// The played flight (--timeline) played or paused, moved to a position (in
// seconds of flight: clamped to the flight) or given a speed.
struct PlaybackPost {
    std::uint64_t id = 0;
    std::optional<bool> playing;
    std::optional<double> position;
    std::optional<double> speed;
};

class Runner {
public:
    explicit Runner(Source source);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts the thread and waits until the window is open and has run its
    // first cycle, or until request_stop(). The error (input: the files
    // cannot be used; otherwise a module failed, or it was stopped first)
    // when it did not open.
    Result<void> start();
    // Asks the thread to end after what it is doing (from any thread; never
    // waits). stop() asks and joins it, so it waits for a guest call in
    // progress: up to the call's time limit.
    void request_stop();
    void stop();

    // Queues a token change; its number, which a snapshot's `applied`
    // reaches once the picture reflects it.
    std::uint64_t post(std::uint32_t token, double value);
    // The same for a pointer action at a window pixel (the snapshot's
    // `pointer` then says what came of it), the pointer leaving the
    // picture, and a failure key switched on or off.
    std::uint64_t post_pointer(std::uint32_t action, int x, int y);
    std::uint64_t post_pointer_gone();
    std::uint64_t post_failure(std::uint32_t key, bool on);
    // Starts or stops the page's recorder, between the inputs posted before
    // and those after.
    std::uint64_t post_record(bool on);
    std::uint64_t post_playback(PlaybackPost change);
    std::shared_ptr<const Snapshot> snapshot() const;
    // The page's last finished recording (null: none yet).
    std::shared_ptr<const PageRecord> page_record() const;
    // Serving has begun: --record's files are kept at the end (until then,
    // a start that fails removes them: no session was recorded).
    void keep_record() { keep_record_.store(true); }
    // Once stopped: how the --record files ended (an error when they could
    // not be finished, or were stopped by a write error on the way).
    Result<void> record_result() const;
    // The tokens the gauges read, as of the first cycle.
    std::set<std::uint32_t> tokens_read() const;
    // A debugger holds the machine (from the thread, within a guest call):
    // no cycle runs meanwhile, and the page says so.
    void hold(bool held) { held_.store(held); }
    bool held() const { return held_.load(); }

private:
    // The thread's work on the open window, one job per member (runner.cpp).
    class Loop;

    void run();
    // The thread's dealings with the others: the posted changes (none once
    // stopping), the snapshot it publishes, the start it reports and the
    // wait for the next cycle (cut short by a post or a stop).
    using Posted = std::variant<TokenChange, PointerPost, FailurePost, RecordPost, PlaybackPost>;
    std::uint64_t enqueue(Posted posted);
    std::optional<std::deque<Posted>> take_changes();
    void publish(std::shared_ptr<const Snapshot> snapshot, const std::set<std::uint32_t>& tokens_read);
    void report_started(Result<void> started);
    // Waits until `when`, or less when woken; true when woken (a post or a stop).
    bool wait_until(std::chrono::steady_clock::time_point when);

    Source source_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Posted> queue_;
    std::uint64_t posted_ = 0;
    std::shared_ptr<const Snapshot> snapshot_;
    std::set<std::uint32_t> tokens_read_;
    std::shared_ptr<const PageRecord> page_record_;
    Result<void> record_result_;
    std::atomic<bool> held_{false};
    std::atomic<bool> keep_record_{false};

    std::mutex started_mutex_;
    std::condition_variable started_cv_;
    bool started_ = false;
    bool stop_requested_ = false;
    Result<void> start_result_;
};

}  // namespace panelhost::serve
