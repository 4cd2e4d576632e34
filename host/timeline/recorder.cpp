#include "timeline/recorder.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "files/output.h"
#include "records/names.h"
#include "text/untrusted.h"
#include "timeline/timeline.h"

namespace panelhost::timeline {

namespace {

// What a timeline cell carries exactly: a finite number, and not -0 (which
// a replay would take for 0, the same value).
bool in_a_cell(double v) { return std::isfinite(v) && !(v == 0.0 && std::signbit(v)); }

bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A value as a `set` step takes it back exactly (the shortest text that
// reads as the same double).
std::string value_text(double v) { return std::isnan(v) ? std::string("nan") : fmt::format("{}", v); }

// Room left below the readers' limits, so that the files written so far
// and the last lines of a clean end still read. The writer pads lines to
// 4 KiB boundaries (files/output.h), at worst doubling the size: the
// lines made count twice.
constexpr std::uint64_t kRoom = 64 * 1024;

// The cells one timeline row takes, in column order, while its line stays
// one that the file writer keeps whole when a kill cuts a write (a longer
// line may end the file half written: a value cut short, or one that no
// longer reads). A value that does not fit is a `set` step instead.
class RowRoom {
public:
    explicit RowRoom(const std::string& time) : used_(time.size() + 1) {}   // the time and the '\n'
    bool take(std::size_t column, double v) {
        const std::size_t text = fmt::formatted_size("{}", v);
        // The commas up to this column, the values taken and this one.
        if (used_ + texts_ + column + 1 + text > files::GrowingFile::kWholeLine) return false;
        texts_ += text;
        return true;
    }

private:
    std::size_t used_, texts_ = 0;
};

}  // namespace

Recorder::Recorder(double rate, std::uint64_t cycle, const std::vector<std::pair<std::uint32_t, double>>& columns,
                   const std::set<std::uint32_t>& failures, const std::vector<std::string>& about)
    : rate_(rate), first_(cycle), cycle_(cycle) {
    // Escaped: a line break or a control byte in them (a file's name) must
    // not end the comment, nor reach a terminal that shows the file.
    for (const auto& line : about) {
        const std::string comment = "# " + text::escape(line) + "\n";
        out_.timeline += comment;
        out_.actions += comment;
    }
    // A timeline has a token column at least: with no token to follow,
    // token 0's, which no change ever reaches.
    std::vector<std::pair<std::uint32_t, double>> start = columns;
    if (start.empty()) start.emplace_back(0, 0.0);
    // As many columns as a timeline may have; the other tokens' values are
    // steps.
    std::vector<std::pair<std::uint32_t, double>> rest;
    if (start.size() > kMaxColumns) {
        rest.assign(start.begin() + kMaxColumns, start.end());
        start.resize(kMaxColumns);
    }
    std::string header = "time";
    for (const auto& [token, value] : start) {
        column_of_.emplace(token, tokens_.size());
        tokens_.push_back(token);
        header += fmt::format(",{}", token);
    }
    out_.timeline += header + "\n";
    given_.assign(tokens_.size(), std::nullopt);
    pending_.assign(tokens_.size(), std::nullopt);
    before_.assign(tokens_.size(), std::nullopt);
    cells_.assign(tokens_.size(), std::nullopt);
    // The first row: every column's value before the first cycle, so that a
    // replay starts where the session was. Values no cell carries are steps.
    RowRoom room(stamp(cycle));
    for (std::size_t c = 0; c < start.size(); ++c) {
        const double v = start[c].second;
        if (in_a_cell(v) && room.take(c, v)) {
            cells_[c] = v;
            given_[c] = v;
        } else {
            action(cycle, fmt::format("set {}={}", tokens_[c], value_text(v)));
        }
    }
    row(cycle);
    for (const auto& [token, value] : rest) action(cycle, fmt::format("set {}={}", token, value_text(value)));
    for (std::uint32_t key : failures) action(cycle, fmt::format("fail {}", key));
    // The first cycle's inputs come after the row: they are steps.
    open_ = false;
    busy_ = false;
}

std::string Recorder::stamp(std::uint64_t cycle) const { return fmt::format("{}", time(cycle)); }

void Recorder::advance(std::uint64_t cycle) {
    if (cycle <= cycle_) return;
    close_row();
    cycle_ = cycle;
    open_ = !last_row_ || *last_row_ < cycle;
}

void Recorder::close_row() {
    if (!open_) return;
    open_ = false;
    bool any = false;
    RowRoom room(stamp(cycle_));
    for (std::size_t c = 0; c < tokens_.size(); ++c) {
        if (!pending_[c]) continue;
        const double w = *pending_[c];
        // A value the row has no room for is a step, and the column still
        // gives its old value: a later change back to it is a step too.
        if (in_a_cell(w) && given_[c] != w && room.take(c, w)) {
            cells_[c] = w;
            given_[c] = w;
            any = true;
        } else if (!same(w, *before_[c])) {
            action(cycle_, fmt::format("set {}={}", tokens_[c], value_text(w)));
        }
        pending_[c].reset();
        before_[c].reset();
    }
    if (any) row(cycle_);
}

void Recorder::row(std::uint64_t cycle) {
    std::size_t last = 0;
    for (std::size_t c = 0; c < cells_.size(); ++c)
        if (cells_[c]) last = c + 1;
    std::string line = stamp(cycle);
    for (std::size_t c = 0; c < last; ++c) {
        line += ',';
        if (cells_[c]) line += fmt::format("{}", *cells_[c]);
        cells_[c].reset();
    }
    line += '\n';
    timeline_bytes_ += line.size();
    out_.timeline += line;
    last_row_ = cycle;
    ++rows_;
    busy_ = true;
}

void Recorder::action(std::uint64_t cycle, const std::string& step) {
    const std::string line = stamp(cycle) + " " + step + "\n";
    actions_bytes_ += line.size();
    out_.actions += line;
    ++actions_;
    busy_ = true;
}

void Recorder::set(std::uint64_t cycle, std::uint32_t token, double before, double value) {
    advance(cycle);
    const auto it = column_of_.find(token);
    if (it != column_of_.end() && open_) {
        if (!pending_[it->second]) before_[it->second] = before;
        pending_[it->second] = value;
        busy_ = true;
        return;
    }
    if (same(before, value)) return;   // no change
    action(cycle_, fmt::format("set {}={}", token, value_text(value)));
}

void Recorder::pointer(std::uint64_t cycle, int gauge, std::uint32_t what, gauge::Point at) {
    advance(cycle);
    close_row();
    action(cycle_, fmt::format("click {} {} {} @{}", at.x, at.y, records::mouse_action_name(what), gauge));
}

void Recorder::left(std::uint64_t cycle, int gauge) {
    advance(cycle);
    close_row();
    action(cycle_, fmt::format("leave @{}", gauge));
}

void Recorder::note(std::uint64_t cycle, const std::string& what) {
    advance(cycle);
    close_row();
    const std::string line = fmt::format("# {}: {}\n", stamp(cycle_), what);
    actions_bytes_ += line.size();
    out_.actions += line;
    busy_ = true;
}

void Recorder::failure(std::uint64_t cycle, std::uint32_t key, bool on) {
    advance(cycle);
    close_row();
    action(cycle_, fmt::format("{} {}", on ? "fail" : "repair", key));
}

void Recorder::reach(std::uint64_t cycle) {
    advance(cycle);
    close_row();
    if (!last_row_ || *last_row_ < cycle) row(cycle);
    busy_ = false;
}

std::optional<std::string> Recorder::full() const {
    // A recording's lines are short; what is left of each limit covers the
    // last lines written at a clean end.
    if (rows_ + 2 >= kMaxRows) return fmt::format("the timeline has {} rows, the most a timeline may have", rows_);
    if (actions_ + 2 >= kMaxActions)
        return fmt::format("the actions file has {} actions, the most an actions file may have", actions_);
    if (time(cycle_ + 1) > kMaxTime)
        return fmt::format("the flight time reached {} s, the latest a timeline may have", format_time(kMaxTime));
    if (2 * timeline_bytes_ + kRoom >= kTimelineInput.max_bytes)
        return fmt::format("the timeline is near {} MiB, the most a timeline may have", kTimelineInput.max_bytes >> 20);
    if (2 * actions_bytes_ + kRoom >= kActionsInput.max_bytes)
        return fmt::format("the actions file is near {} MiB, the most an actions file may have",
                           kActionsInput.max_bytes >> 20);
    return std::nullopt;
}

RecordedText Recorder::take() {
    RecordedText out;
    std::swap(out, out_);
    return out;
}

}  // namespace panelhost::timeline
