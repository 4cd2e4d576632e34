// A recorded flight: token tracks over time, read from a CSV file as data
// loggers write it, and the actions (pointer, failures, token changes) that
// happened at given times. `panelhost replay` plays them into a panel.
//
//   time,volts:linear,amps:linear,generator,333
//   0,0,0,0,0
//   0.05,0.4,,,
//   12.5,27.9,45,1,30000
//
// The first column is the time in seconds ("time", "t" or "seconds" in the
// header), every other column one token: by number, or by a name of the
// tokens file, optionally followed by ":held" or ":linear", which says what
// the token is between the rows that give it a value:
//   - held (the default): the value of the last row at or before the time.
//     Switches, gear positions and failure flags are steps, and a logger's
//     rows are readings taken at those times;
//   - linear: on the straight line between the two rows around the time
//     (held after the last). For smooth quantities logged coarsely.
// An empty cell gives the token no reading at that row: a held column keeps
// its value, a linear one runs on to its next reading. Before a column's
// first reading the timeline leaves the token as it was (--set, or 0).
//
// The file is read as every input is (files/input.h), at most
// kMaxTimelineFile bytes, and checked whole before anything runs: a header
// and at least one row, times finite, from 0 to kMaxTime and strictly
// increasing, every cell a finite decimal number or empty, no row longer
// than the header, at most kMaxRows rows and kMaxColumns token columns, no
// token twice. Every error names the row (as a spreadsheet counts them:
// the header is row 1) and the column. Lines that start with '#' and blank
// lines are skipped (they still count as rows); fields may be quoted ("..."
// with "" for a quote); CRLF and a leading UTF-8 byte-order mark are taken.
//
// The rows are kept compactly: the times once, and per column only the
// readings it has (row index and value), so that a 2-hour flight logged at
// 20 Hz (144,000 rows) takes a few megabytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/input.h"
#include "panel/script.h"
#include "panel/token_store.h"
#include "panelfile/tokens_file.h"

namespace panelhost::timeline {

// 64 MiB: a 2-hour flight at 20 Hz with a dozen columns is some 15 MB.
inline constexpr files::InputKind kTimelineInput{.role = "timeline", .max_bytes = std::uint64_t(64) << 20};
// Rows of readings: about 14 hours at 20 Hz.
inline constexpr std::size_t kMaxRows = 1'000'000;
// Token columns besides the time.
inline constexpr std::size_t kMaxColumns = 256;
// The latest time a row may have, in seconds (about 11.5 days).
inline constexpr double kMaxTime = 1'000'000.0;

enum class Between { held, linear };

struct Column {
    std::string heading;        // as the header has it, "volts:linear"
    std::uint32_t token = 0;
    Between between = Between::held;
    std::vector<std::uint32_t> rows;   // the rows (indexes into Timeline::times) that give a reading
    std::vector<double> values;        // the readings, one per entry of `rows`
};

class Timeline {
public:
    // `source` names the text in messages ("flight.csv"): every error is
    // "SOURCE: row R, column C (HEADING): cause", of kind input or limit
    // (without "SOURCE: " when it is empty).
    static Result<Timeline> parse(std::string_view text, const std::string& source,
                                  const panelfile::TokenNames& names);
    // Reads the file as every input is, then parses it; errors lie with the
    // file (Error::file), their messages starting at "row R".
    static Result<Timeline> load(const std::filesystem::path& path, const panelfile::TokenNames& names);

    const std::vector<double>& times() const { return times_; }
    // The row number of each entry of times() (spreadsheet rows: the header
    // is row 1, skipped lines count).
    const std::vector<std::uint32_t>& row_numbers() const { return row_numbers_; }
    const std::vector<Column>& columns() const { return columns_; }
    double start() const { return times_.front(); }
    double end() const { return times_.back(); }
    // The index of the last row at or before `t` (the first row before it).
    std::size_t row_at(double t) const;
    // A column's value at `t`; nothing before its first reading.
    std::optional<double> value(const Column& column, double t) const;

private:
    std::vector<double> times_;
    std::vector<std::uint32_t> row_numbers_;
    std::vector<Column> columns_;
};

// Plays a timeline into a token store at times that only go up, each
// column's place kept, so that a flight of N rows costs O(N) over all.
class Player {
public:
    explicit Player(const Timeline& timeline);
    // Sets the token of every column whose value at `t` (not earlier than
    // the last call's) differs from the one it set last, leaving alone those
    // with no reading yet: what else changed a token (an action, a click's
    // event) holds until the timeline's value of it changes.
    void apply(double t, panel::TokenStore& tokens);
    // The index of the row in force at the last apply().
    std::size_t row() const { return row_; }

private:
    const Timeline& timeline_;
    std::size_t row_ = 0;
    std::vector<std::size_t> next_;   // per column: its first reading after the last time
    std::vector<std::optional<double>> set_;   // per column: the value it set last
};

// An actions file: the steps of a script that act on a running panel, each
// after its time in seconds ("12.5 click 40 60 @1", "30 fail 7",
// "45 set volts=0"); '#' comments and blank lines as in a script. Times are
// finite, 0 to kMaxTime and never go down; steps at one time run in the
// file's order, before the first update cycle at or after that time. The
// steps taken are set, click, wheel, drag, move, leave, fail and repair; "@N" names
// the gauge (the N-th of the panel window, 0 for a module alone).
inline constexpr files::InputKind kActionsInput{.role = "actions file", .max_bytes = std::uint64_t(16) << 20};
inline constexpr std::size_t kMaxActions = 1'000'000;

struct Action {
    double time = 0.0;
    panel::Step step;   // its line is the actions file's
};

// Errors are "SOURCE: line N: cause", of kind input or limit; load_actions'
// lie with the file, their messages starting at "line N".
Result<std::vector<Action>> parse_actions(std::string_view text, const std::string& source,
                                          const panelfile::TokenNames& names);
Result<std::vector<Action>> load_actions(const std::filesystem::path& path, const panelfile::TokenNames& names);

// The time as it appears in names and messages: three decimals ("12.500").
std::string format_time(double t);

}  // namespace panelhost::timeline
