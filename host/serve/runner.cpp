#include "serve/runner.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/hex.h"
#include "panelfile/events_file.h"
#include "records/names.h"
#include "panelfile/token_reads.h"
#include "serve/file_watch.h"
#include "timeline/flight.h"

namespace panelhost::serve {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTraceTail = 40;
constexpr auto kWatchEvery = std::chrono::milliseconds(200);

// The last events of the trace, kept as records: the page's state encodes
// them (as the trace writes them, module text escaped) only when it is
// asked for.
class TraceTail final : public trace::Sink {
public:
    void write(const trace::Record& record) override {
        records.push_back(record);
        if (records.size() > kTraceTail) records.pop_front();
    }
    std::deque<trace::Record> records;
};

// What a module file looks like on disk, to notice a rebuild.
struct Stamp {
    bool exists = false;
    fs::file_time_type time{};
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp(const fs::path& file) {
    std::error_code ec;
    Stamp s;
    s.time = fs::last_write_time(file, ec);
    if (ec) return {};
    s.size = fs::file_size(file, ec);
    if (ec) return {};
    s.exists = true;
    return s;
}

std::vector<Stamp> stamps(const std::vector<fs::path>& files) {
    std::vector<Stamp> out;
    for (const auto& f : files) out.push_back(stamp(f));
    return out;
}

}  // namespace

Runner::Runner(Source source) : source_(std::move(source)) {}

Runner::~Runner() { stop(); }

Result<void> Runner::start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(started_mutex_);
    started_cv_.wait(lock, [this] { return started_ || stop_requested_; });
    if (!started_) return fail(ErrorKind::state, "stopped before the first cycle");
    return start_result_;
}

void Runner::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    {
        std::lock_guard lock(started_mutex_);
        stop_requested_ = true;
    }
    started_cv_.notify_all();
}

void Runner::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t Runner::enqueue(Posted posted) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++posted_;
        std::visit([id](auto& p) { p.id = id; }, posted);
        queue_.push_back(std::move(posted));
    }
    wake_.notify_all();
    return id;
}

std::uint64_t Runner::post(std::uint32_t token, double value) {
    return enqueue(TokenChange{.token = token, .value = value});
}

std::uint64_t Runner::post_pointer(std::uint32_t action, int x, int y) {
    return enqueue(PointerPost{.action = action, .x = x, .y = y});
}

std::uint64_t Runner::post_pointer_gone() { return enqueue(PointerPost{.gone = true}); }

std::uint64_t Runner::post_failure(std::uint32_t key, bool on) { return enqueue(FailurePost{.key = key, .on = on}); }

std::uint64_t Runner::post_record(bool on) { return enqueue(RecordPost{.on = on}); }

std::uint64_t Runner::post_playback(PlaybackPost change) { return enqueue(std::move(change)); }

std::shared_ptr<const PageRecord> Runner::page_record() const {
    std::lock_guard lock(mutex_);
    return page_record_;
}

Result<void> Runner::record_result() const {
    std::lock_guard lock(mutex_);
    return record_result_;
}

std::shared_ptr<const Snapshot> Runner::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::set<std::uint32_t> Runner::tokens_read() const {
    std::lock_guard lock(mutex_);
    return tokens_read_;
}

std::optional<std::deque<Runner::Posted>> Runner::take_changes() {
    std::deque<Posted> changes;
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    changes.swap(queue_);
    return changes;
}

void Runner::publish(std::shared_ptr<const Snapshot> snapshot, const std::set<std::uint32_t>& tokens_read) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
    tokens_read_ = tokens_read;
}

void Runner::report_started(Result<void> started) {
    std::lock_guard lock(started_mutex_);
    started_ = true;
    start_result_ = std::move(started);
    started_cv_.notify_all();
}

bool Runner::wait_until(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, when, [this] { return stopping_ || !queue_.empty(); });
}

// The open window and what the thread keeps between its cycles.
class Runner::Loop {
public:
    explicit Loop(const Source& source)
        : source_(source), panel_(source.panel), names_(source.names), events_(source.events),
          options_(source.options) {
        options_.sinks.push_back(&tail_);
        options_.sinks.push_back(&reads_);
        // Kept across reloads: a module read once is not read again until it changes.
        if (!options_.source_lines) options_.source_lines = std::make_shared<debuginfo::SourceLines>();
    }
    Loop(const Loop&) = delete;   // the options point at its sinks
    Loop& operator=(const Loop&) = delete;

    // Opens the window with the --set values.
    Result<void> open();
    // Sets the posted tokens, does the pointer actions and switches the
    // failures, in the order posted.
    void apply(const std::deque<Posted>& changes);
    // An update cycle of each gauge, then the drawing; false when it was
    // given up. Between gauges it asks whether the thread is `stopping`
    // and whether a reload is due (the window is about to be replaced), so
    // that neither waits for the rest of a long cycle. The first cycle of
    // each window is given up for a stop alone: every window shows.
    bool cycle(const std::function<bool()>& stopping);
    // What the page shows, as of the last cycle and drawing.
    std::shared_ptr<const Snapshot> snapshot() const;
    const std::set<std::uint32_t>& tokens_read() const { return reads_.tokens(); }
    // A file that changed and then rested: opens the window anew. True
    // when it did (or tried), so the new state is shown at once.
    bool watch(std::chrono::steady_clock::time_point now);
    // Whether a changed file has rested: a reload is due. It takes the
    // pending events (or polls the stamps when their time has come).
    bool reload_due(std::chrono::steady_clock::time_point now);

    // Recording: what a cycle that ran adds, and the end.
    void recorded(std::chrono::steady_clock::time_point now);
    // `keep`: serving began; otherwise the files are removed.
    Result<void> finish_recording(bool keep);
    // The page's recording that ended since the last call (null: none).
    std::shared_ptr<const PageRecord> take_page_record() { return std::exchange(page_finished_, nullptr); }

private:
    void point(const PointerPost& p);
    // Each recording under way.
    template <typename F>
    void record(F&& f) {
        for (auto* r : {&file_recording_, &page_recording_})
            if (*r && (*r)->on()) f((*r)->recorder());
    }
    timeline::Recorder recorder(std::uint64_t cycle) const;
    // The played flight: its tokens at the position, and while it plays
    // the actions up to it, before the cycle; then the next position.
    void play();
    void playback(const PlaybackPost& change);
    void act(const timeline::Action& action);
    void page_record(bool on);
    void end_page_recording();
    window::PanelWindow::Opened open_window(const std::optional<panelfile::PanelFile>& panel,
                                               const panel::EventTable& events) {
        auto opened = [&]() -> window::PanelWindow::Opened {
            if (panel) {
                const auto* window = panel->window(source_.window);
                if (!window) return fail(ErrorKind::input, source_.file.string() + ": no [" + panelfile::window_name(source_.window) + "]");
                return window::PanelWindow::open(*panel, *window, options_);
            }
            return window::PanelWindow::open_gauge(source_.file, options_);
        }();
        // What the gauges' events do to the tokens.
        if (opened) (*opened)->host().events() = events;
        return opened;
    }
    // What a watch follows: the window's module files, the panel file, the
    // tokens file and the events file.
    std::vector<fs::path> watched_files() const {
        std::vector<fs::path> files = window_->module_files();
        if (source_.panel) files.push_back(source_.file);
        if (!source_.tokens_file.empty()) files.push_back(source_.tokens_file);
        if (!source_.events_file.empty()) files.push_back(source_.events_file);
        return files;
    }
    // One update cycle of each gauge (a gauge that faulted waits for a
    // token change before it is tried again), then the drawing, in which
    // the frame number moves only when the picture does; false when cut.
    bool update_gauges(const std::function<bool()>& cut);
    bool draw(const std::function<bool()>& cut);
    // Takes a freshly opened window as the one shown.
    void take(std::unique_ptr<window::PanelWindow> window) {
        window_ = std::move(window);
        for (const auto& g : window_->gauges()) reads_.add_module(window_->host(), g.instance->module());
        faulted_at_.assign(window_->gauges().size(), std::nullopt);
        shown_ = false;
    }
    void reload();
    std::vector<GaugeState> gauges(std::map<std::uint32_t, panelfile::TokenRange>& needle_ranges) const;
    std::vector<AreaState> areas(const window::LiveGauge& gauge) const;
    // Filled by gauges(): the failure keys the elements name.
    mutable std::map<std::uint32_t, FailureKeyState> failures_;
    std::vector<TokenState> tokens(const std::map<std::uint32_t, panelfile::TokenRange>& needle_ranges) const;

    const Source& source_;
    std::optional<panelfile::PanelFile> panel_;   // as last loaded
    panelfile::TokenNames names_;                 // as last loaded
    panel::EventTable events_;                    // as last loaded
    TraceTail tail_;
    panelfile::TokenReads reads_;
    window::PanelWindow::Options options_;
    std::unique_ptr<window::PanelWindow> window_;

    std::uint64_t applied_ = 0, frame_ = 0, reloads_ = 0, token_version_ = 1;
    std::vector<std::optional<std::uint64_t>> faulted_at_;   // the token version each gauge faulted at
    // The picture as last drawn, shared by every snapshot until it changes.
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_ = std::make_shared<const std::vector<std::uint8_t>>();
    std::optional<std::string> reload_error_, draw_error_;
    PointerState pointer_;   // the last pointer action's outcome
    std::optional<std::size_t> hover_;   // the gauge the window gave the last pointer action to

    bool shown_ = false;   // the window has finished a cycle
    std::uint64_t cycles_ = 0;   // update cycles run: the next inputs come before cycle cycles_
    std::uint64_t recorded_ = 0;   // the cycles the recordings have been told of

    // Recordings under way: --record's (from the first cycle) and the page's.
    std::optional<Recording> file_recording_, page_recording_;
    std::optional<std::string> file_error_;
    std::uint64_t page_records_ = 0;

    // --timeline: where the played flight is.
    struct Playback {
        std::optional<timeline::Player> player;   // none: made afresh (a seek) at the next cycle
        double position = 0.0;   // of the next cycle
        double shown = 0.0;      // of the last cycle played
        bool playing = true;
        double speed = 1.0;
        std::size_t next_action = 0, actions_run = 0;
    };
    std::optional<Playback> playback_;
    std::optional<std::string> page_stopped_;
    std::shared_ptr<const PageRecord> page_finished_;

    std::vector<Stamp> stamps_;
    std::optional<std::vector<Stamp>> changing_;   // what the files looked like when a change was first seen
    std::chrono::steady_clock::time_point changed_at_, next_watch_;
    std::optional<FileWatch> inotify_;   // when watching
    bool changed_ = false;               // a change seen since the last reload (an event, or the stamps)
};

Result<void> Runner::Loop::open() {
    auto opened = open_window(panel_, events_);
    if (!opened) return std::unexpected(opened.error());
    for (const auto& [token, value] : source_.initial) (*opened)->host().tokens().set(token, value);
    for (std::uint32_t key : source_.failures) (*opened)->host().set_failure(key, true, trace::FailureSource::option);
    take(std::move(*opened));
    if (source_.timeline) {
        for (const auto& a : source_.actions)
            if (a.step.instance < 0 || static_cast<std::size_t>(a.step.instance) >= window_->gauges().size())
                return fail(ErrorKind::usage,
                            fmt::format("line {} ({}): there is no gauge @{} (the window has {}, @0 to @{})", a.step.line,
                                        panel::step_name(a.step.action), a.step.instance, window_->gauges().size(),
                                        window_->gauges().size() - 1));
        // The flight's first values before the first cycle, as --set's.
        playback_.emplace();
        playback_->position = playback_->shown = source_.timeline->start();
        playback_->player.emplace(*source_.timeline);
        playback_->player->apply(playback_->position, window_->host().tokens());
    }
    // --record: from the first cycle, the tokens as they are before it (the
    // tokens a gauge looks up by name only as it runs have no column: their
    // changes are steps).
    if (source_.record) file_recording_.emplace(source_.record, recorder(0));
    if (source_.watch) {
        auto inotify = FileWatch::open();
        if (!inotify) return std::unexpected(inotify.error());
        if (auto r = inotify->follow(watched_files()); !r) return r;
        inotify_ = std::move(*inotify);
    }
    stamps_ = stamps(window_->module_files());
    changed_at_ = std::chrono::steady_clock::now();
    next_watch_ = changed_at_ + kWatchEvery;
    return {};
}

void Runner::Loop::apply(const std::deque<Posted>& changes) {
    for (const auto& posted : changes) {
        std::visit(
            [this](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, TokenChange>) {
                    const double before = window_->host().tokens().get(p.token);
                    window_->host().tokens().set(p.token, p.value);
                    record([&](timeline::Recorder& r) { r.set(cycles_, p.token, before, p.value); });
                } else if constexpr (std::is_same_v<T, FailurePost>) {
                    const bool before = window_->host().failures().contains(p.key);
                    window_->host().set_failure(p.key, p.on, trace::FailureSource::page);
                    if (before != p.on) record([&](timeline::Recorder& r) { r.failure(cycles_, p.key, p.on); });
                } else if constexpr (std::is_same_v<T, RecordPost>) {
                    page_record(p.on);
                } else if constexpr (std::is_same_v<T, PlaybackPost>) {
                    playback(p);
                } else {
                    point(p);
                }
                applied_ = p.id;
            },
            posted);
        // A gauge that faulted is tried again: the change may mend it.
        ++token_version_;
    }
    if (playback_) play();
}

void Runner::Loop::point(const PointerPost& p) {
    pointer_.request = p.id;
    const auto failed = [&](const Error& error) {
        pointer_.failed = p.id;
        pointer_.error = error.message;
        pointer_.outcome = "failed: " + error.message;
    };
    if (p.gone) {
        pointer_.outcome = "the pointer left the picture";
        if (hover_) record([&](timeline::Recorder& r) { r.left(cycles_, static_cast<int>(*hover_)); });
        hover_.reset();
        if (auto r = window_->pointer_gone(); !r) failed(r.error());
        return;
    }
    const std::string action = records::mouse_action_name(p.action);
    auto r = window_->pointer(p.action, p.x, p.y);
    if (!r) return failed(r.error());
    // As the gauges took it, in their own pixels: the gauge the pointer was
    // over told it left (as the window does when the pointer goes to
    // another gauge, or to none), then the one it is over given the action.
    if (hover_ && hover_ != r->gauge) record([&](timeline::Recorder& rec) { rec.left(cycles_, static_cast<int>(*hover_)); });
    hover_ = r->gauge;
    if (r->gauge)
        record([&](timeline::Recorder& rec) { rec.pointer(cycles_, static_cast<int>(*r->gauge), p.action, r->at); });
    if (!r->gauge) {
        pointer_.outcome = fmt::format("no gauge at {},{}", p.x, p.y);
        return;
    }
    const auto& label = window_->gauges()[*r->gauge].label;
    const panel::Dispatch& d = r->outcome.taken;
    if (!d.area) {
        pointer_.outcome = fmt::format("{}: no area takes {} at {},{}", label, action, d.at.x, d.at.y);
        return;
    }
    pointer_.outcome = fmt::format("{}: area {} took {} at {},{}", label, *d.area, action, d.at.x, d.at.y);
    if (d.handled) pointer_.outcome += fmt::format(", its handler returned {}", *d.handled);
    if (d.event)
        pointer_.outcome += fmt::format(", posted event {}{}", hex(*d.event, 8), d.change ? "" : " (no action for it)");
}

bool Runner::Loop::cycle(const std::function<bool()>& stopping) {
    const bool first = !shown_;
    const std::function<bool()> cut = [&] {
        return stopping() || (!first && reload_due(std::chrono::steady_clock::now()));
    };
    if (!update_gauges(cut)) return false;
    ++cycles_;   // every gauge has run it: it counts, drawn or not
    if (!draw(cut)) return false;
    shown_ = true;
    return true;
}

bool Runner::Loop::update_gauges(const std::function<bool()>& cut) {
    auto& gauges = window_->gauges();
    for (std::size_t i = 0; i < gauges.size(); ++i) {
        if (cut()) return false;
        if (faulted_at_[i] && *faulted_at_[i] == token_version_) continue;
        if (auto r = window_->host().update_cycle(*gauges[i].instance); !r) {
            gauges[i].fault = r.error().message;
            faulted_at_[i] = token_version_;
        } else {
            gauges[i].fault.reset();
            faulted_at_[i].reset();
        }
    }
    return true;
}

bool Runner::Loop::draw(const std::function<bool()>& cut) {
    auto drawn = window_->draw([&] { return !cut(); });
    if (!drawn) {
        draw_error_ = drawn.error().message;
        return true;
    }
    if (!*drawn) return false;
    draw_error_.reset();
    std::vector<std::uint8_t> pixels((*drawn)->pixels.size() * 4);
    std::memcpy(pixels.data(), (*drawn)->pixels.data(), pixels.size());
    if (pixels != *pixels_) {
        ++frame_;
        pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
    }
    return true;
}

std::vector<GaugeState> Runner::Loop::gauges(std::map<std::uint32_t, panelfile::TokenRange>& needle_ranges) const {
    std::vector<GaugeState> out;
    for (const auto& g : window_->gauges()) {
        GaugeState& state = out.emplace_back(GaugeState{.label = g.label,
                                                        .module = g.module_file.filename().string(),
                                                        .gauge = g.gauge_name,
                                                        .box = g.box,
                                                        .tooltip = g.tooltip,
                                                        .tooltip_area = g.tooltip_area,
                                                        .fault = g.fault});
        state.areas = areas(g);
        auto tree = window_->elements(g);
        if (!tree) continue;
        for (const auto& e : tree->elements) {
            for (const auto& f : e.failure_list) {
                auto& key = failures_[f.key];
                key.key = f.key;
                key.named_by.push_back(fmt::format("{} element {}: {}", g.label, e.index,
                                                   records::failure_action_name(f.action)));
            }
            state.elements.push_back({.index = e.index,
                                      .kind = e.kind,
                                      .resource_id = e.resource_id,
                                      .token = e.has_source ? std::optional(e.source_token) : std::nullopt,
                                      .result = e.last_result,
                                      .draw_flags = e.draw_flags});
            if (e.kind == gauge::kElementNeedle && e.has_source && !e.table.empty()) {
                auto [lo, hi] = std::minmax_element(e.table.begin(), e.table.end(),
                                                    [](const auto& a, const auto& b) { return a.value < b.value; });
                if (lo->value < hi->value) needle_ranges.try_emplace(e.source_token, panelfile::TokenRange{lo->value, hi->value});
            }
        }
    }
    return out;
}

std::vector<AreaState> Runner::Loop::areas(const window::LiveGauge& g) const {
    std::vector<AreaState> out;
    auto view = window_->host().gauge_view(g.instance->header());
    if (!view || g.natural_width <= 0 || g.natural_height <= 0) return out;
    // Gauge pixels to window pixels, as the gauge is scaled into its box.
    const auto along = [](std::int32_t p, int origin, int drawn, int natural) {
        return origin + static_cast<int>(std::floor(double(p) * drawn / natural));
    };
    for (std::size_t i = 0; i < view->mouse_rects.size(); ++i) {
        const auto& r = view->mouse_rects[i];
        if (r.record.type == gauge::kMouseTooltip && r.tooltip) {
            for (auto& a : out)
                if (view->mouse_rects[a.index].address == r.record.data) a.tooltip = r.tooltip;
            continue;
        }
        if (r.record.type != gauge::kMouseParent && r.record.type != gauge::kMouseChild) continue;
        AreaState a{.index = i, .box = g.box, .cursor = r.record.cursor, .actions = r.record.mouse_flags};
        if (!r.whole_gauge) {
            const auto& b = r.record.box;
            const int x0 = along(b.x, g.box.x, g.box.width, g.natural_width);
            const int y0 = along(b.y, g.box.y, g.box.height, g.natural_height);
            a.box = {x0, y0, along(b.x + b.width, g.box.x, g.box.width, g.natural_width) - x0,
                     along(b.y + b.height, g.box.y, g.box.height, g.natural_height) - y0};
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<TokenState> Runner::Loop::tokens(const std::map<std::uint32_t, panelfile::TokenRange>& needle_ranges) const {
    std::vector<TokenState> out;
    for (std::uint32_t t : reads_.tokens()) {
        TokenState& state = out.emplace_back(TokenState{.token = t, .value = window_->host().tokens().get(t)});
        const auto* info = names_.for_token(t);
        if (info) {
            state.name = info->name;
            state.unit = info->unit;
            state.description = info->description;
        }
        // The slider's range and the step it moves by: the tokens file's,
        // else the needle table's range cut by default_step.
        if (info && info->range)
            state.range = info->range;
        else if (auto it = needle_ranges.find(t); it != needle_ranges.end())
            state.range = it->second;
        if (state.range) state.step = info && info->step ? *info->step : panelfile::default_step(*state.range);
    }
    return out;
}

std::shared_ptr<const Snapshot> Runner::Loop::snapshot() const {
    auto snap = std::make_shared<Snapshot>();
    snap->rgba = pixels_;
    State& state = snap->state;
    state.title = source_.file.filename().string();
    if (source_.panel) state.title += " [" + panelfile::window_name(source_.window) + "]";
    state.rate = source_.rate;
    state.frame = frame_;
    state.applied = applied_;
    state.width = window_->width();
    state.height = window_->height();
    state.reloads = reloads_;
    state.reload_error = reload_error_;
    state.error = draw_error_;
    std::map<std::uint32_t, panelfile::TokenRange> needle_ranges;
    failures_.clear();
    state.gauges = gauges(needle_ranges);
    state.tokens = tokens(needle_ranges);
    for (std::uint32_t key : window_->host().failures()) failures_[key].key = key;
    for (auto& [key, f] : failures_) {
        f.on = window_->host().failures().contains(key);
        state.failures.push_back(std::move(f));
    }
    failures_.clear();
    state.pointer = pointer_;
    state.cycle = cycles_;
    state.recording.on = page_recording_.has_value();
    if (page_recording_) state.recording.from_cycle = page_recording_->recorder().first_cycle();
    state.recording.ready = page_records_;
    state.recording.stopped = page_stopped_;
    if (source_.record) state.recording.file = source_.record->timeline->path().string();
    state.recording.file_error = file_error_;
    if (playback_)
        state.playback = PlaybackState{.start = source_.timeline->start(),
                                       .end = source_.timeline->end(),
                                       .position = playback_->shown,
                                       .playing = playback_->playing,
                                       .speed = playback_->speed,
                                       .actions_run = playback_->actions_run,
                                       .actions = source_.actions.size()};
    state.trace.assign(tail_.records.begin(), tail_.records.end());
    return snap;
}

bool Runner::Loop::watch(std::chrono::steady_clock::time_point now) {
    if (!reload_due(now)) return false;
    changed_ = false;
    reload();
    // A reloaded panel file may name other modules; a failure keeps the
    // files followed before.
    if (inotify_)
        if (auto r = inotify_->follow(watched_files()); !r && !reload_error_) reload_error_ = r.error().message;
    return true;
}

bool Runner::Loop::reload_due(std::chrono::steady_clock::time_point now) {
    if (inotify_) {
        // Any event about a followed file (or the way to it) starts the
        // settle time again; once they have been still for it, the files
        // are read anew.
        if (inotify_->changed()) {
            changed_ = true;
            changed_at_ = now;
        }
        return changed_ && now - changed_at_ >= source_.settle;
    }
    // Without inotify: the module files' stamps, every kWatchEvery.
    if (now < next_watch_) return changed_;
    next_watch_ = now + kWatchEvery;
    std::vector<Stamp> seen = stamps(window_->module_files());
    if (seen == stamps_) {
        changing_.reset();
    } else if (!changing_ || *changing_ != seen) {
        changing_ = std::move(seen);
        changed_at_ = now;
    } else if (now - changed_at_ >= source_.settle) {
        stamps_ = std::move(seen);
        changing_.reset();
        changed_ = true;
    }
    return changed_;
}

// The new window starts from the old one's token values and reads; if it
// cannot be opened, the old one stays and the state says why. When
// watching, the panel file and the tokens file are read again first.
void Runner::Loop::reload() {
    std::optional<panelfile::PanelFile> panel = panel_;
    panelfile::TokenNames names = names_;
    panel::EventTable events = events_;
    if (source_.watch) {
        if (source_.panel) {
            auto loaded = panelfile::load_panel_file(source_.file);
            if (!loaded) {
                reload_error_ = loaded.error().message;
                return;
            }
            panel = std::move(*loaded);
        }
        if (!source_.tokens_file.empty()) {
            auto loaded = panelfile::TokenNames::load(source_.tokens_file);
            if (!loaded) {
                reload_error_ = loaded.error().message;
                return;
            }
            names = std::move(*loaded);
        }
        // The events name tokens: read with the names just read.
        if (!source_.events_file.empty()) {
            auto loaded = panelfile::load_events(source_.events_file, names);
            if (!loaded) {
                reload_error_ = loaded.error().message;
                return;
            }
            events = std::move(*loaded);
        }
    }
    panelfile::TokenReads fresh_reads;
    std::swap(reads_, fresh_reads);   // the new window's reads are traced into reads_
    auto fresh = open_window(panel, events);
    if (!fresh) {
        std::swap(reads_, fresh_reads);
        reload_error_ = fresh.error().message;
        return;
    }
    for (const auto& [token, value] : window_->host().tokens().values()) (*fresh)->host().tokens().set(token, value);
    for (std::uint32_t key : window_->host().failures()) (*fresh)->host().set_failure(key, true, trace::FailureSource::reload);
    (void)window_->close();
    take(std::move(*fresh));
    hover_.reset();
    record([&](timeline::Recorder& r) {
        r.note(cycles_, "the window was opened afresh (a changed file): a replay goes on in the one window");
    });
    panel_ = std::move(panel);
    names_ = std::move(names);
    events_ = std::move(events);
    ++reloads_;
    reload_error_.reset();
}

// A recording from cycle `cycle` on, of the tokens and failures as they are
// now: a column for each token the gauges read, each of a played flight,
// each the tokens file names and each set before, in that order.
timeline::Recorder Runner::Loop::recorder(std::uint64_t cycle) const {
    std::vector<std::uint32_t> tokens(reads_.tokens().begin(), reads_.tokens().end());
    std::set<std::uint32_t> seen(tokens.begin(), tokens.end());
    const auto also = [&](std::uint32_t t) {
        if (seen.insert(t).second) tokens.push_back(t);
    };
    if (source_.timeline)
        for (const auto& c : source_.timeline->columns()) also(c.token);
    for (const auto& info : names_.all()) also(info.token);
    for (const auto& [t, v] : window_->host().tokens().values()) also(t);   // set before (--set, the page)
    std::vector<std::pair<std::uint32_t, double>> values;
    for (std::uint32_t t : tokens) values.emplace_back(t, window_->host().tokens().get(t));
    std::vector<std::string> about = source_.about;
    about.push_back(fmt::format("flight time 0 is the session's update cycle {}; {} cycles a second (replay with --rate {})",
                                cycle, source_.rate, source_.rate));
    return timeline::Recorder(source_.rate, cycle, values, window_->host().failures(), about);
}

void Runner::Loop::playback(const PlaybackPost& change) {
    if (!playback_) return;
    Playback& p = *playback_;
    const timeline::Timeline& flight = *source_.timeline;
    if (change.speed) p.speed = *change.speed;
    if (change.position) {
        p.position = std::clamp(*change.position, flight.start(), flight.end());
        p.player.reset();
    }
    if (change.playing) {
        // Play at the end starts again from the start.
        if (*change.playing && !p.playing && p.position >= flight.end()) {
            p.position = flight.start();
            p.player.reset();
        }
        p.playing = *change.playing;
    }
}

void Runner::Loop::play() {
    Playback& p = *playback_;
    const timeline::Timeline& flight = *source_.timeline;
    const bool sought = !p.player;
    if (!p.playing && !sought) return;
    if (sought) {
        // A Player made afresh sets every column that has a reading by then;
        // the actions from the position on are still to come.
        p.player.emplace(flight);
        p.next_action = static_cast<std::size_t>(
            std::lower_bound(source_.actions.begin(), source_.actions.end(), p.position,
                             [](const timeline::Action& a, double t) { return a.time < t; }) -
            source_.actions.begin());
        p.actions_run = 0;
    }
    panel::TokenStore& tokens = window_->host().tokens();
    std::vector<std::pair<std::uint32_t, double>> before;
    for (const auto& column : flight.columns()) before.emplace_back(column.token, tokens.get(column.token));
    p.player->apply(p.position, tokens);
    p.shown = p.position;
    for (const auto& [token, value] : before) {
        const double now = tokens.get(token);
        if (std::memcmp(&now, &value, sizeof now) != 0) {
            record([&](timeline::Recorder& r) { r.set(cycles_, token, value, now); });
            ++token_version_;
        }
    }
    if (!p.playing) return;
    while (p.next_action < source_.actions.size() && source_.actions[p.next_action].time <= p.position) {
        act(source_.actions[p.next_action++]);
        ++p.actions_run;
        ++token_version_;
    }
    // The next cycle's position; the flight's end is shown, then it stops.
    if (p.position >= flight.end()) {
        p.playing = false;
        return;
    }
    p.position = std::min(flight.end(), p.position + p.speed / source_.rate);
}

// One step of the actions file on the live window, as `replay` does it;
// what it does is recorded like the page's own inputs. A fault or an error
// of the step is shown on its gauge, and the flight goes on.
void Runner::Loop::act(const timeline::Action& a) {
    window::LiveGauge& gauge = window_->gauges()[static_cast<std::size_t>(a.step.instance)];
    const int instance = a.step.instance;
    auto done = timeline::act(window_->host(), *gauge.instance, gauge.label, a, {}, [&](const timeline::Applied& what) {
        record([&](timeline::Recorder& r) {
            if (const auto* set = std::get_if<timeline::applied::Set>(&what))
                r.set(cycles_, set->token, set->before, set->after);
            else if (std::holds_alternative<timeline::applied::Left>(what))
                r.left(cycles_, instance);
            else if (const auto* f = std::get_if<timeline::applied::Failure>(&what))
                r.failure(cycles_, f->key, f->on);
            else if (const auto* p = std::get_if<timeline::applied::Pointer>(&what))
                r.pointer(cycles_, instance, p->action, p->at);
        });
    });
    if (!done) gauge.fault = done.error().message;
}

void Runner::Loop::recorded(std::chrono::steady_clock::time_point now) {
    if (cycles_ == 0 || recorded_ == cycles_) return;
    recorded_ = cycles_;
    for (auto* r : {&file_recording_, &page_recording_})
        if (*r) (*r)->cycle_done(cycles_ - 1, now);
    if (file_recording_ && !file_recording_->on() && !file_error_) file_error_ = file_recording_->stopped_why();
    if (page_recording_ && !page_recording_->on()) end_page_recording();
}

void Runner::Loop::page_record(bool on) {
    if (on == page_recording_.has_value()) return;
    if (!on) return end_page_recording();
    // From now: the tokens as they are and the failures that are on.
    page_stopped_.reset();
    page_recording_.emplace(nullptr, recorder(cycles_));
}

void Runner::Loop::end_page_recording() {
    Recording& r = *page_recording_;
    auto done = std::make_shared<PageRecord>();
    done->first_cycle = r.recorder().first_cycle();
    // Up to the last cycle run (the inputs of the next one not yet run are
    // kept with it).
    done->last_cycle = std::max(done->first_cycle, cycles_);
    if (r.on()) (void)r.finish(done->last_cycle);
    else page_stopped_ = r.stopped_why();
    done->timeline = r.timeline_text();
    done->actions = r.actions_text();
    done->number = ++page_records_;
    page_finished_ = std::move(done);
    page_recording_.reset();
}

Result<void> Runner::Loop::finish_recording(bool keep) {
    if (!keep) {
        if (source_.record) source_.record->discard();
        file_recording_.reset();
        return {};
    }
    if (!file_recording_) return {};
    auto r = file_recording_->finish(cycles_ > 0 ? std::optional(cycles_ - 1) : std::nullopt);
    file_recording_.reset();
    return r;
}

void Runner::run() {
    Loop loop(source_);
    if (auto r = loop.open(); !r) {
        (void)loop.finish_recording(false);
        return report_started(std::move(r));
    }
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / source_.rate));
    auto tick = std::chrono::steady_clock::now();
    bool first = true;
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };
    while (auto changes = take_changes()) {
        loop.apply(*changes);
        // A cycle given up for a due reload is not shown: the reload
        // below replaces the window, and the new one's cycle follows.
        const bool shown = loop.cycle(stopping);
        loop.recorded(std::chrono::steady_clock::now());
        if (auto done = loop.take_page_record()) {
            std::lock_guard lock(mutex_);
            page_record_ = std::move(done);
        }
        if (shown) {
            publish(loop.snapshot(), loop.tokens_read());
            if (first) {
                first = false;
                report_started({});
            }
        } else if (stopping()) {
            continue;   // ends the loop
        }
        auto now = std::chrono::steady_clock::now();
        if (loop.watch(now)) {
            tick = now;   // the new window (or the reload's error) shown at once
            continue;
        }
        tick += period;
        if (tick < now) tick = now;
        // Waits for the next cycle in slices, so a rebuild is taken up
        // (and shown at once) even at a slow rate.
        while (!wait_until(std::min(tick, now + kWatchEvery))) {
            now = std::chrono::steady_clock::now();
            if (now >= tick || loop.watch(now)) break;
        }
    }
    if (first) report_started(fail(ErrorKind::state, "stopped before the first cycle"));
    auto finished = loop.finish_recording(keep_record_.load());
    std::lock_guard lock(mutex_);
    record_result_ = std::move(finished);
}

}  // namespace panelhost::serve
