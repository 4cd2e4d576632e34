// A live session written down as a timeline and an actions file, as it
// happens, so that `replay` plays it back into the same update cycles with
// the same inputs (timeline.h, flight.h).
//
// Every input is stamped with the update cycle it came before: the k-th
// cycle recorded is at flight time k / rate, never the wall clock. The timeline has one column per
// token given at the start (by number, held between rows), and a row for a
// cycle whose inputs changed one of them; the actions file has the pointer
// actions (`click X Y ACTION @N`, in the gauge's own pixels; `leave @N` when
// the pointer left a gauge) and the failure switches (`fail KEY`, `repair
// KEY`). A token change that the timeline
// cannot carry exactly becomes a `set` step of the actions file instead:
//   - a token with no column;
//   - a value a timeline refuses (nan, inf, -inf) or reads otherwise (-0);
//   - a change that would make its row's line longer than the file writer
//     keeps whole when a kill cuts a write (4 KiB: many columns of long
//     values);
//   - a change after a pointer action or a failure switch of the same cycle
//     (a replay sets the row's tokens before it runs the cycle's actions);
//   - a change back to the value the column last gave, after something else
//     (an event, a `set` step) changed the token: a replay sets a column's
//     token only when the column's value changes.
// So a replay sets exactly what the session set, in the session's order.
//
// The recorder only makes text; its owner writes it (take()) to files as it
// goes, or keeps it for the page to download.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gauge/records.h>

namespace panelhost::timeline {

// Text for the two files since the last take(): whole lines.
struct RecordedText {
    std::string timeline, actions;
    bool empty() const { return timeline.empty() && actions.empty(); }
};

class Recorder {
public:
    // `cycle`: the first cycle recorded (its inputs come next); `columns`:
    // the tokens of the timeline with their values before it (the first
    // kMaxColumns of them: the others' values are steps); `failures`:
    // the keys on before it; `about`: comment lines for the top of both
    // files (without the "# ").
    Recorder(double rate, std::uint64_t cycle, const std::vector<std::pair<std::uint32_t, double>>& columns,
             const std::set<std::uint32_t>& failures, const std::vector<std::string>& about);

    // The inputs before cycle `cycle` (not earlier than the last one's), in
    // the order they were applied. `before`: the token's value before it.
    void set(std::uint64_t cycle, std::uint32_t token, double before, double value);
    // One pointer action that gauge `gauge` of the window took at `at` (its
    // own pixels).
    void pointer(std::uint64_t cycle, int gauge, std::uint32_t action, gauge::Point at);
    // The pointer left gauge `gauge` (off the picture, or onto another).
    void left(std::uint64_t cycle, int gauge);
    // What happened that a replay has no step for (a reload), as a comment
    // of the actions file.
    void note(std::uint64_t cycle, const std::string& what);
    void failure(std::uint64_t cycle, std::uint32_t key, bool on);
    // Cycle `cycle` has run: the timeline reaches its time (a row of the
    // time alone when no input made one), so that a replay runs it and
    // every action before it.
    void reach(std::uint64_t cycle);
    // Whether anything came since the last reach() (or the start).
    bool busy() const { return busy_; }
    // Why the files cannot take more and still be read (a row, action,
    // time or size limit of the readers), once they are near it; a recording
    // stops there.
    std::optional<std::string> full() const;

    // The lines made since the last take().
    RecordedText take();
    // The flight time of a cycle, as the files write it: from the first
    // cycle recorded, so that a replay's cycle k (at k / rate from the
    // first row's time, 0) falls on the very same number.
    double time(std::uint64_t cycle) const { return static_cast<double>(cycle - first_) / rate_; }
    std::uint64_t first_cycle() const { return first_; }

private:
    void advance(std::uint64_t cycle);
    // Writes the row of the current cycle's changes (and the `set` steps
    // the row cannot carry); later changes of the cycle are steps.
    void close_row();
    void row(std::uint64_t cycle);
    void action(std::uint64_t cycle, const std::string& step);
    std::string stamp(std::uint64_t cycle) const;

    double rate_;
    std::uint64_t first_;
    std::vector<std::uint32_t> tokens_;                 // per column
    std::map<std::uint32_t, std::size_t> column_of_;
    std::vector<std::optional<double>> given_;          // per column: the value it gave last
    // The current cycle's changes not yet written: per column the value
    // set last and the one before the first.
    std::uint64_t cycle_ = 0;
    bool open_ = true;                                  // the current cycle's row can still take changes
    std::vector<std::optional<double>> pending_, before_;
    std::vector<std::optional<double>> cells_;          // the row being written
    std::optional<std::uint64_t> last_row_;
    bool busy_ = false;
    std::uint64_t rows_ = 0, actions_ = 0, timeline_bytes_ = 0, actions_bytes_ = 0;
    RecordedText out_;
};

}  // namespace panelhost::timeline
