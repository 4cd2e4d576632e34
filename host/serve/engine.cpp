/*
 * Runs a panel window, or a single gauge, on a worker thread for a live view. run() opens the
 * window and then loops: it applies token changes queued by post(), runs one update cycle per
 * gauge, draws, and publishes a Snapshot. Each snapshot holds the picture bytes and JSON state
 * with gauges, elements, readable tokens and the tail of the trace. mutex_ guards the queue, the
 * stop flag, the snapshot and the token set shared with callers, while started_mutex_ carries the
 * start handshake. Every 200 ms the loop also compares the module files on disk, and it reopens
 * the window once a change has rested for the settle time.
 */
#include "base/hex.h"
#include "base/strings.h"
#include "records/names.h"
#include "serve/engine.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "panelfile/token_reads.h"
#include "text/untrusted.h"

namespace panelhost::serve {

namespace {

using trace::Json;
namespace fs = std::filesystem;

// At most this many trace lines travel in each snapshot; older lines are dropped from the front.
constexpr std::size_t kTraceTail = 40;
constexpr auto kWatchEvery = std::chrono::milliseconds(200);

// The last events of the trace, one JSON line each, as the trace writes
// them (module text escaped, so the lines are valid text for the page).
class TraceTail final : public trace::Sink {
public:
    void write(const trace::Record& record) override {
        lines.push_back(trace::dump(trace::to_json(record)));
        if (lines.size() > kTraceTail) lines.pop_front();
    }
    std::deque<std::string> lines;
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
    // Any error reading the time or size gives the default Stamp. A missing or unreadable file
    // therefore compares equal to any other such file and unequal to one that is present.
    if (ec) return {};
    s.size = fs::file_size(file, ec);
    if (ec) return {};
    s.exists = true;
    return s;
}


Json flag_names(std::uint32_t flags) { return Json(records::draw_flag_names(flags)); }

Json box(const panelfile::Box& b) { return Json::array({b.x, b.y, b.width, b.height}); }

}  // namespace

Engine::Engine(Source source) : source_(std::move(source)) {}

Engine::~Engine() { stop(); }

// The wait ends when the worker has published its first snapshot or failed to open, or when
// request_stop() is called. In the stop case the result is an error unless the worker had already
// started.
std::optional<Error> Engine::start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(started_mutex_);
    started_cv_.wait(lock, [this] { return started_ || stop_requested_; });
    if (!started_) return Error{ErrorKind::state, "stopped before the first cycle"};
    return start_error_;
}

// Each flag is set under its own mutex and notified after that lock is released. This wakes both
// run()'s wait between cycles and start()'s wait for the first cycle.
void Engine::request_stop() {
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

void Engine::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

// Ids count up from 1 under the lock, so the worker applies changes in id order. A snapshot's
// applied field is the highest id whose change it reflects.
std::uint64_t Engine::post(std::uint32_t token, double value) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++posted_;
        queue_.push_back({id, {token, value}});
    }
    wake_.notify_all();
    return id;
}

std::shared_ptr<const Snapshot> Engine::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::set<std::uint32_t> Engine::tokens_read() const {
    std::lock_guard lock(mutex_);
    return tokens_read_;
}

void Engine::run() {
    TraceTail tail;
    panelfile::TokenReads reads;
    // The trace tail and the token-read recorder are added to a copy of the options. open() reuses
    // that copy at every reload, and both sinks live as long as run().
    panelfile::PanelWindow::Options options = source_.options;
    options.sinks.push_back(&tail);
    options.sinks.push_back(&reads);
    const auto open = [&]() -> panelfile::PanelWindow::Opened {
        if (source_.panel) return panelfile::PanelWindow::open(*source_.panel, *source_.panel->window(source_.window), options);
        return panelfile::PanelWindow::open_gauge(source_.file, options);
    };
    const auto started = [&](std::optional<Error> error) {
        std::lock_guard lock(started_mutex_);
        started_ = true;
        start_error_ = std::move(error);
        started_cv_.notify_all();
    };

    auto opened = open();
    // If the first open fails, start() receives its error and the thread ends without publishing a
    // snapshot.
    if (!opened) return started(opened.error());
    std::unique_ptr<panelfile::PanelWindow> window = std::move(*opened);
    for (const auto& [token, value] : source_.initial) window->host().tokens().set(token, value);
    for (const auto& g : window->gauges()) reads.add_module(window->host(), g.instance->module());

    std::vector<Stamp> stamps;
    for (const auto& f : window->module_files()) stamps.push_back(stamp(f));
    std::optional<std::vector<Stamp>> changing;   // what the files looked like when a change was first seen
    auto changed_at = std::chrono::steady_clock::now();
    auto next_watch = changed_at + kWatchEvery;

    std::uint64_t applied = 0, frame = 0, reloads = 0, token_version = 1;
    // For each gauge, this holds the token_version at which its last update failed, or nothing.
    std::vector<std::optional<std::uint64_t>> faulted_at(window->gauges().size());
    // The picture as last drawn, shared by every snapshot until it changes.
    auto last_pixels = std::make_shared<const std::vector<std::uint8_t>>();
    std::optional<std::string> reload_error, draw_error;
    bool first = true;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / source_.rate));
    auto tick = std::chrono::steady_clock::now();

    for (;;) {
        std::deque<std::pair<std::uint64_t, std::pair<std::uint32_t, double>>> changes;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            // Swapping takes the whole queue in one step. Tokens are then set outside the lock, so
            // post() never waits on a cycle.
            changes.swap(queue_);
        }
        for (const auto& [id, change] : changes) {
            window->host().tokens().set(change.first, change.second);
            applied = id;
            ++token_version;
        }

        // One update cycle of each gauge; a gauge that faulted waits for a
        // token change before it is tried again.
        auto& gauges = window->gauges();
        for (std::size_t i = 0; i < gauges.size(); ++i) {
            // Each applied change raises token_version. A gauge that failed at version 7 is
            // therefore retried as soon as any change is applied.
            if (faulted_at[i] && *faulted_at[i] == token_version) continue;
            if (auto r = window->host().update_cycle(*gauges[i].instance); !r) {
                gauges[i].fault = r.error().message;
                faulted_at[i] = token_version;
            } else {
                gauges[i].fault.reset();
                faulted_at[i].reset();
            }
        }

        auto drawn = window->draw();
        auto snap = std::make_shared<Snapshot>();
        if (drawn) {
            draw_error.reset();
            // Copies the Rgba pixels as 4 bytes each (png_file.cpp asserts that size) into the
            // byte form that snapshots share.
            std::vector<std::uint8_t> pixels(drawn->pixels.size() * 4);
            std::memcpy(pixels.data(), drawn->pixels.data(), pixels.size());
            // frame counts distinct pictures, not cycles. An identical redraw keeps the old shared
            // buffer and frame number, and the initial empty buffer makes the first non-empty
            // picture frame 1.
            if (pixels != *last_pixels) {
                ++frame;
                last_pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
            }
        } else {
            // On a draw failure the snapshot keeps the last good picture and frame number, with
            // the error reported beside them.
            draw_error = drawn.error().message;
        }
        snap->frame = frame;
        snap->applied = applied;
        snap->width = window->width();
        snap->height = window->height();
        snap->rgba = last_pixels;

        // The state beside the picture. Module text (names, tooltips,
        // faults) is escaped: the page shows it as text.
        Json state = {{"title", source_.panel ? source_.file.filename().string() + " [Window" +
                                                    (source_.window < 10 ? "0" : "") + std::to_string(source_.window) + "]"
                                              : source_.file.filename().string()},
                      {"rate", source_.rate},
                      {"frame", frame},
                      {"applied", applied},
                      {"width", window->width()},
                      {"height", window->height()},
                      {"reloads", reloads},
                      {"reload_error", reload_error ? Json(text::escape(*reload_error)) : Json(nullptr)},
                      {"error", draw_error ? Json(text::escape(*draw_error)) : Json(nullptr)}};
        // Maps each source token to the lowest and highest values in its needle's table. This
        // serves as a slider range when the tokens file gives none. The first needle seen for a
        // token wins, and a table whose values are all equal gives no range.
        std::map<std::uint32_t, std::pair<double, double>> needle_ranges;
        Json gauge_list = Json::array();
        for (const auto& g : gauges) {
            Json elements = Json::array();
            if (auto tree = window->elements(g)) {
                for (const auto& e : tree->elements) {
                    Json el = {{"index", e.index},
                               {"kind", records::element_kind_name(e.kind)},
                               {"id", hex(e.resource_id, 8)},
                               {"token", e.has_source ? Json(e.source_token) : Json(nullptr)},
                               {"result", e.last_result ? Json(format_double(*e.last_result)) : Json(nullptr)},
                               {"flags", hex(e.draw_flags, 8)},
                               {"flag_names", flag_names(e.draw_flags)}};
                    elements.push_back(std::move(el));
                    if (e.kind == gauge::kElementNeedle && e.has_source && !e.table.empty()) {
                        auto [lo, hi] = std::minmax_element(e.table.begin(), e.table.end(),
                                                            [](const auto& a, const auto& b) { return a.value < b.value; });
                        // The range is only recorded if try_emplace finds no earlier needle for
                        // the token, which is why the first one wins.
                        if (lo->value < hi->value) needle_ranges.try_emplace(e.source_token, lo->value, hi->value);
                    }
                }
            }
            gauge_list.push_back({{"label", g.label},
                                  {"module", g.module_file.filename().string()},
                                  {"gauge", text::escape(g.gauge_name)},
                                  {"box", box(g.box)},
                                  {"tooltip", g.tooltip ? Json(text::escape(*g.tooltip)) : Json(nullptr)},
                                  {"tooltip_area", box(g.tooltip_area)},
                                  {"fault", g.fault ? Json(text::escape(*g.fault)) : Json(nullptr)},
                                  {"elements", std::move(elements)}});
        }
        state["gauges"] = std::move(gauge_list);
        Json tokens = Json::array();
        for (std::uint32_t t : reads.tokens()) {
            const auto* info = source_.names.for_token(t);
            // The slider's range and the step it moves by: the tokens
            // file's, else the needle table's range cut by default_step.
            std::optional<panelfile::TokenRange> span;
            if (info && info->range)
                span = info->range;
            else if (auto it = needle_ranges.find(t); it != needle_ranges.end())
                span = panelfile::TokenRange{it->second.first, it->second.second};
            Json range = nullptr, step = nullptr;
            if (span) {
                range = Json::array({span->low, span->high});
                // A step from the tokens file takes precedence; otherwise default_step derives one
                // from the span.
                step = info && info->step ? *info->step : panelfile::default_step(*span);
            }
            tokens.push_back({{"token", t},
                              {"name", info ? Json(info->name) : Json(nullptr)},
                              {"unit", info && !info->unit.empty() ? Json(text::escape(info->unit)) : Json(nullptr)},
                              {"description", info && !info->description.empty() ? Json(text::escape(info->description))
                                                                                  : Json(nullptr)},
                              {"range", range},
                              {"step", step},
                              {"value", format_double(window->host().tokens().get(t))}});
        }
        state["tokens"] = std::move(tokens);
        // Carries the last kTraceTail trace lines, oldest first.
        state["trace"] = Json(std::vector<std::string>(tail.lines.begin(), tail.lines.end()));
        snap->state = std::move(state);
        {
            // The snapshot and the token set are replaced together under the lock, so a caller
            // never pairs one cycle's snapshot with another cycle's tokens.
            std::lock_guard lock(mutex_);
            snapshot_ = std::move(snap);
            tokens_read_ = reads.tokens();
        }
        // start() is released only after the first snapshot is in place, so snapshot() has a
        // picture to return once start() succeeds.
        if (first) {
            first = false;
            started(std::nullopt);
        }

        // A module file that changed and then rested: open the window anew.
        const auto now = std::chrono::steady_clock::now();
        // A change has to hold still before it triggers a reload. Each check that sees different
        // files from the last check restarts the clock, and the reload happens at the first check
        // where the same changed stamps have lasted for settle. For example, with a settle of 500
        // ms, changes seen at 200 and still the same at 800 reload at 800.
        if (now >= next_watch) {
            next_watch = now + kWatchEvery;
            std::vector<Stamp> seen;
            for (const auto& f : window->module_files()) seen.push_back(stamp(f));
            if (seen == stamps) {
                changing.reset();
            } else if (!changing || *changing != seen) {
                changing = seen;
                changed_at = now;
            } else if (now - changed_at >= source_.settle) {
                // The new stamps are kept even if the reopen fails. A broken rebuild is therefore
                // not retried until the files change again, and reload_error reports the failure
                // meanwhile.
                stamps = seen;
                changing.reset();
                panelfile::TokenReads fresh_reads;
                // options.sinks points at reads itself, so swapping its contents out gives the new
                // window an empty recorder. If the reopen fails, the contents are swapped back.
                std::swap(reads, fresh_reads);
                auto fresh = open();
                if (fresh) {
                    // Every token value from the old window is carried over before it closes, so
                    // the view keeps its slider settings across a rebuild.
                    for (const auto& [token, value] : window->host().tokens().values())
                        (*fresh)->host().tokens().set(token, value);
                    (void)window->close();
                    window = std::move(*fresh);
                    for (const auto& g : window->gauges()) reads.add_module(window->host(), g.instance->module());
                    // Fault records refer to the old gauges, so they start over at the new
                    // window's gauge count.
                    faulted_at.assign(window->gauges().size(), std::nullopt);
                    ++reloads;
                    reload_error.reset();
                } else {
                    std::swap(reads, fresh_reads);
                    reload_error = fresh.error().message;
                }
            }
        }

        // Ticks follow a fixed schedule, so the rate holds regardless of how long each cycle
        // takes. When a cycle overruns, the schedule restarts from now instead of running the
        // missed ticks back to back. A post() or stop ends the wait early.
        tick += period;
        if (tick < now) tick = now;
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, tick, [this] { return stopping_ || !queue_.empty(); });
    }
    // A stop before the first publish still releases start(), with an error.
    if (first) started(Error{ErrorKind::state, "stopped before the first cycle"});
}

}  // namespace panelhost::serve
