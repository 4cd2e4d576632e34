/*
 * Reads the two input files of a flight, a timeline and an actions file, into memory, with errors
 * that name the source, row or line, column and heading. Timeline::parse cuts the text with Lines,
 * splits each line with split and reads each cell with number. Each column keeps only the rows
 * that give it a value, as indexes into times_, so an empty cell keeps the value before it. Player
 * walks the timeline forward only, keeping a cursor and the last value it set for each column.
 * parse_actions hands the steps to the script reader with their times cut off, then finds each
 * step's time again by its line.
 */
#include "timeline/timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <set>

#include <fmt/format.h>

namespace panelhost::timeline {

namespace {

// Only spaces and tabs count as blanks; any other whitespace stays part of a cell.
constexpr std::string_view kSpaces = " \t";

// A line of blanks alone gives an empty view; "  1.5\t" gives "1.5".
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

// A cell quoted in a message: at most 40 bytes of it, so that a row of
// megabytes gives a line of the usual length.
std::string quoted(std::string_view cell) {
    if (cell.size() <= 40) return fmt::format("\"{}\"", cell);
    return fmt::format("\"{}...\"", cell.substr(0, 40));
}

// One line of the file: `text` without its line ending.
struct Line {
    // A view into the text given to Lines, so it is valid only while that text lives.
    std::string_view text;
    std::uint32_t number = 0;
};

// Cuts the text into lines; a CR before the LF goes with the ending.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {
        // A UTF-8 byte order mark is dropped only at the very start of the text.
        if (rest_.starts_with("\xEF\xBB\xBF")) rest_.remove_prefix(3);
    }
    bool next(Line& line) {
        // "a\nb\n" gives two lines and "a\nb" the same two: a final line with no LF still counts,
        // and an ending LF makes no empty line after it.
        if (rest_.empty()) return false;
        const auto end = rest_.find('\n');
        std::string_view text = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        // Numbers start at 1 and count blank and comment lines too, so messages name the file's
        // own lines.
        line = {text, ++number_};
        return true;
    }

private:
    std::string_view rest_;
    std::uint32_t number_ = 0;
};

// Here a comment is a whole line whose first non-blank byte is '#'; the actions file instead cuts
// at a '#' anywhere.
bool skipped(std::string_view line) {
    const std::string_view t = trim(line);
    return t.empty() || t.front() == '#';
}

// The fields of one line, into `fields` (reused from row to row: a quoted
// field is unquoted into `scratch`, "" giving one quote; a deque, whose
// strings stay where they are as it grows, since `fields` views them). At most max + 1
// fields are cut, so that a line with too many is known as one. The cause
// when the line cannot be cut: a quote left open, or text after one.
const char* split(std::string_view line, std::size_t max, std::vector<std::string_view>& fields,
                  std::deque<std::string>& scratch) {
    fields.clear();
    std::size_t quoted_fields = 0;
    std::size_t at = 0;
    // The loop stops once the vector holds max + 1 fields. With max = 2, "0,1,2,3" stops at
    // "0","1","2", and the caller's size check (3 > 2) reports too many.
    while (fields.size() <= max) {
        // Spaces before an opening quote are a logger's padding.
        std::size_t start = at;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        // npos marks the line's last field.
        std::size_t comma = 0;
        if (start < line.size() && line[start] == '"') {
            std::string value;
            std::size_t i = start + 1;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    // A doubled quote inside a quoted field is one quote: "a""b" reads as a"b.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value += line[i++];
            }
            if (!closed) return "a quote is left open";
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // Blanks after the closing quote are allowed; any other byte before the comma is an
            // error.
            if (i < line.size() && line[i] != ',') return "text after a closing quote";
            // scratch grows only when a line has more quoted fields than any line before; entries
            // are overwritten from line to line, which is possible because fields was cleared
            // first.
            if (quoted_fields >= scratch.size()) scratch.emplace_back();
            scratch[quoted_fields] = std::move(value);
            fields.push_back(scratch[quoted_fields++]);
            comma = i < line.size() ? i : std::string_view::npos;
        } else {
            // An unquoted field keeps its leading blanks (it starts at `at`, not `start`), and a
            // quote inside it is plain text; the callers trim.
            comma = line.find(',', at);
            fields.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return nullptr;
}

// A finite decimal number, optionally signed, with spaces around it.
std::optional<double> number(std::string_view cell) {
    // std::from_chars does not take a leading '+', so one is removed here; "++1" is still refused
    // by the next check.
    std::string_view t = trim(cell);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The whole trimmed text must be read: "1.5s" fails. Exponents such as "1e3" pass, while inf
    // and nan fail the finiteness test.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A heading of digits alone is a token given by number.
bool is_number_heading(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Timeline> Timeline::parse(std::string_view text, const std::string& source, const panelfile::TokenNames& names) {
    const std::string prefix = source.empty() ? std::string() : source + ": ";
    // Builds "source: row N, column C (heading): why"; column 0 means the whole line, and an empty
    // heading is left out.
    const auto at = [&](std::uint32_t row, std::size_t column, std::string_view heading, const std::string& why,
                        ErrorKind kind = ErrorKind::input) {
        std::string where = fmt::format("{}row {}", prefix, row);
        if (column > 0) where += fmt::format(", column {}", column);
        if (!heading.empty()) where += fmt::format(" ({})", heading);
        return fail(kind, where + ": " + why);
    };

    Timeline t;
    Lines lines(text);
    Line line;
    std::vector<std::string_view> fields;
    std::deque<std::string> scratch;

    // The header: the first line that is not skipped.
    bool header = false;
    while (lines.next(line))
        if (!skipped(line.text)) {
            header = true;
            break;
        }
    if (!header) return fail(ErrorKind::input, prefix + "no header row (time,TOKEN,...) and no rows");
    // The header may have the time column and kMaxColumns token columns; split returns one field
    // more when the line has too many.
    if (const char* why = split(line.text, kMaxColumns + 1, fields, scratch)) return at(line.number, 0, {}, why);
    if (fields.size() > kMaxColumns + 1)
        return at(line.number, 0, {},
                  fmt::format("more than {} token columns (the limit; split the flight's tokens over runs)",
                              kMaxColumns),
                  ErrorKind::limit);
    const std::string time_heading(trim(fields[0]));
    // The first column is the time whatever its heading, but a token there
    // is a file written without one.
    if (is_number_heading(time_heading) || names.find(time_heading))
        return at(line.number, 1, time_heading, "the first column is the time in seconds, not a token");
    if (fields.size() < 2) return at(line.number, 0, {}, "no token columns after the time");
    std::set<std::uint32_t> seen;
    for (std::size_t c = 1; c < fields.size(); ++c) {
        const std::string heading(trim(fields[c]));
        std::string_view name = heading;
        Between between = Between::held;
        // "12:linear" makes column 12 interpolated; ":held" or no colon holds each value until the
        // next reading; any other word after the colon is an error.
        if (const auto colon = name.find(':'); colon != std::string_view::npos) {
            const std::string_view how = trim(name.substr(colon + 1));
            if (how == "linear")
                between = Between::linear;
            else if (how != "held")
                return at(line.number, c + 1, heading,
                          fmt::format("{} is not how values between rows are taken: held or linear", quoted(how)));
            name = trim(name.substr(0, colon));
        }
        if (name.empty()) return at(line.number, c + 1, heading, "no token named (a number or a name of the tokens file)");
        auto token = names.resolve(name);
        if (!token) return at(line.number, c + 1, heading, token.error().message);
        // Two headings that resolve to the same token number are refused, even when they are
        // written as different names.
        if (!seen.insert(*token).second)
            return at(line.number, c + 1, heading, fmt::format("token {} has a column already", names.describe(*token)));
        t.columns_.push_back(Column{.heading = heading, .token = *token, .between = between});
    }

    // The rows.
    while (lines.next(line)) {
        if (skipped(line.text)) continue;
        // The limit is checked before the row is read, so the (kMaxRows+1)-th data row is the one
        // named.
        if (t.times_.size() >= kMaxRows)
            return at(line.number, 0, {}, fmt::format("more than {} rows (the limit)", kMaxRows), ErrorKind::limit);
        if (const char* why = split(line.text, t.columns_.size() + 1, fields, scratch))
            return at(line.number, 0, {}, why);
        // A row may have fewer cells than the header (the missing ones keep their values), but not
        // more.
        if (fields.size() > t.columns_.size() + 1)
            return at(line.number, t.columns_.size() + 2, {},
                      fmt::format("more cells than the header's {} columns", t.columns_.size() + 1));
        const std::string_view time_cell = fields[0];
        if (trim(time_cell).empty()) return at(line.number, 1, time_heading, "no time");
        const auto time = number(time_cell);
        if (!time)
            return at(line.number, 1, time_heading,
                      fmt::format("{} is not a time: expected a finite number of seconds", quoted(time_cell)));
        if (*time < 0 || *time > kMaxTime)
            return at(line.number, 1, time_heading,
                      fmt::format("{} is out of range: times are 0 to {} seconds", quoted(trim(time_cell)), kMaxTime));
        // Row times must rise strictly: a row at the same time as the one before is an error.
        if (!t.times_.empty() && *time <= t.times_.back())
            return at(line.number, 1, time_heading,
                      fmt::format("time {} does not come after the row before's {} (row {}): times only go up",
                                  quoted(trim(time_cell)), format_time(t.times_.back()), t.row_numbers_.back()));
        // The index among data rows, not the file line; column.rows holds these, in increasing
        // order.
        const auto row = static_cast<std::uint32_t>(t.times_.size());
        for (std::size_t c = 1; c < fields.size(); ++c) {
            // An empty cell is no reading: the column's value holds from its last one, or stays
            // unset before its first.
            if (trim(fields[c]).empty()) continue;
            Column& column = t.columns_[c - 1];
            const auto value = number(fields[c]);
            if (!value)
                return at(line.number, c + 1, column.heading,
                          fmt::format("{} is not a value: expected a finite decimal number, or nothing to keep "
                                      "the value",
                                      quoted(fields[c])));
            column.rows.push_back(row);
            column.values.push_back(*value);
        }
        t.times_.push_back(*time);
        t.row_numbers_.push_back(line.number);
    }
    // A header with no rows is an error, so times_ is never empty after a successful parse.
    if (t.times_.empty()) return fail(ErrorKind::input, prefix + "a header and no rows: the flight is empty");
    for (Column& c : t.columns_) {
        // The sizes are final here; only spare capacity is given back.
        c.rows.shrink_to_fit();
        c.values.shrink_to_fit();
    }
    t.times_.shrink_to_fit();
    t.row_numbers_.shrink_to_fit();
    return t;
}

Result<Timeline> Timeline::load(const std::filesystem::path& path, const panelfile::TokenNames& names) {
    auto bytes = files::read_input(path, kTimelineInput);
    // The file is read under the timeline's input limits, and the path goes with the error instead
    // of a source prefix.
    if (!bytes) return fail(bytes.error().kind, bytes.error().message, path);
    auto t = parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {}, names);
    if (!t) return fail(t.error().kind, t.error().message, path);
    return t;
}

// The last row whose time is at or before t, or row 0 when t is before every row. With times {0,
// 1, 2}: t = 1.5 gives 1, t = -1 gives 0 and t = 5 gives 2.
std::size_t Timeline::row_at(double t) const {
    const auto it = std::upper_bound(times_.begin(), times_.end(), t);
    return it == times_.begin() ? 0 : static_cast<std::size_t>(it - times_.begin()) - 1;
}

namespace {

// A column's value at `t`, its next reading being `next` (the first whose
// time is after t).
std::optional<double> value_before(const Column& column, const std::vector<double>& times, std::size_t next, double t) {
    // No reading at or before t: the column has nothing to set yet, and its token is left as it
    // is.
    if (next == 0) return std::nullopt;
    const double held = column.values[next - 1];
    // A held column, or any column past its last reading, keeps that reading's value.
    if (column.between == Between::held || next == column.rows.size()) return held;
    const double t0 = times[column.rows[next - 1]], t1 = times[column.rows[next]];
    const double v1 = column.values[next];
    // From the reading before; at its own time exactly that reading.
    const double f = (t - t0) / (t1 - t0);
    const double rise = v1 - held;
    if (std::isfinite(rise)) return held + rise * f;
    // Readings so far apart that their difference overflows a double: each
    // weighed by its nearness instead, which stays between the two.
    return held * (1 - f) + v1 * f;
}

}  // namespace

std::optional<double> Timeline::value(const Column& column, double t) const {
    // The index of the column's first reading whose row time is after t; the comparator maps each
    // reading to its row's time.
    const auto next = static_cast<std::size_t>(
        std::upper_bound(column.rows.begin(), column.rows.end(), t,
                         [this](double time, std::uint32_t row) { return time < times_[row]; }) -
        column.rows.begin());
    return value_before(column, times_, next, t);
}

Player::Player(const Timeline& timeline)
    : timeline_(timeline), next_(timeline.columns().size(), 0), set_(timeline.columns().size()) {}

void Player::apply(double t, panel::TokenStore& tokens) {
    const auto& times = timeline_.times();
    while (row_ + 1 < times.size() && times[row_ + 1] <= t) ++row_;
    for (std::size_t c = 0; c < timeline_.columns().size(); ++c) {
        const Column& column = timeline_.columns()[c];
        std::size_t& next = next_[c];
        while (next < column.rows.size() && times[column.rows[next]] <= t) ++next;
        const auto v = value_before(column, times, next, t);
        // A token is set only when the column's value differs from the last one this player set,
        // so a value set by an event or action holds until the column changes. A column's first
        // value is always set, since set_ starts empty.
        if (v && v != set_[c]) {
            tokens.set(column.token, *v);
            set_[c] = v;
        }
    }
}

// Three decimals: times shown to the millisecond.
std::string format_time(double t) { return fmt::format("{:.3f}", t); }

// ---------------------------------------------------------------- actions

Result<std::vector<Action>> parse_actions(std::string_view text, const std::string& source,
                                          const panelfile::TokenNames& names) {
    const std::string prefix = source.empty() ? std::string() : source + ": ";
    const auto at = [&](std::uint32_t line, const std::string& why, ErrorKind kind = ErrorKind::input) {
        return fail(kind, fmt::format("{}line {}: {}", prefix, line, why));
    };
    // The steps go to the script reader with their times cut off, each on
    // its own line, so that its messages name the actions file's lines.
    std::string steps;
    std::vector<std::pair<std::uint32_t, double>> times;   // line, time
    Lines lines(text);
    Line line;
    // Action times may repeat (equal times keep file order) but never go down, unlike the
    // timeline's strictly rising rows.
    double last = 0.0;
    while (lines.next(line)) {
        std::string_view t = line.text;
        // A '#' anywhere starts a comment that runs to the end of the line.
        if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
        t = trim(t);
        // Blank and comment lines still add an empty line to steps, so the script reader's line
        // numbers stay the file's.
        if (!t.empty()) {
            if (times.size() >= kMaxActions)
                return at(line.number, fmt::format("more than {} actions (the limit)", kMaxActions), ErrorKind::limit);
            // The first word is the action's time; the rest of the line is the step.
            const auto space = t.find_first_of(kSpaces);
            const std::string_view word = t.substr(0, space);
            const auto time = number(word);
            if (!time)
                return at(line.number, fmt::format("{} is not a time: each action starts with its time in seconds "
                                                   "(\"12.5 click 40 60\")",
                                                   quoted(word)));
            if (*time < 0 || *time > kMaxTime)
                return at(line.number, fmt::format("{} is out of range: times are 0 to {} seconds", quoted(word), kMaxTime));
            if (*time < last)
                return at(line.number, fmt::format("time {} comes before the action before's {}: times never go down",
                                                   quoted(word), format_time(last)));
            last = *time;
            if (space == std::string_view::npos) return at(line.number, "a time and no step");
            // Each timed line is recorded with its file line, in increasing line order, for
            // matching the parsed steps back to their times.
            times.emplace_back(line.number, *time);
            // The step keeps its leading blank; only the time is cut off.
            t = t.substr(space);
        }
        steps.append(t);
        steps += '\n';
    }
    auto parsed = panel::parse_script(steps, [&names](std::string_view a) { return names.parse_assignment(a); });
    if (!parsed) {
        Error e = parsed.error();
        // A step the script reader refuses is an input error of this file, named with its source.
        e.kind = ErrorKind::input;
        return fail(prefix, std::move(e));
    }
    std::vector<Action> actions;
    actions.reserve(parsed->size());
    std::size_t next = 0;
    for (panel::Step& s : *parsed) {
        const std::string_view name = panel::step_name(s.action);
        // Only steps that act on the host are allowed; the replay runs every other part of the
        // gauges' life itself.
        const bool acts = std::holds_alternative<panel::step::Set>(s.action) ||
                          std::holds_alternative<panel::step::Pointer>(s.action) ||
                          std::holds_alternative<panel::step::Leave>(s.action) ||
                          std::holds_alternative<panel::step::Fail>(s.action) ||
                          std::holds_alternative<panel::step::Repair>(s.action);
        if (!acts)
            return at(static_cast<std::uint32_t>(s.line),
                      fmt::format("\"{}\" is not an action of a flight: the replay runs the gauges' life itself; "
                                  "the actions are set, click, wheel, drag, move, leave, fail and repair",
                                  name));
        while (next < times.size() && times[next].first < static_cast<std::uint32_t>(s.line)) ++next;
        actions.push_back(Action{times[next].second, std::move(s)});
    }
    return actions;
}

Result<std::vector<Action>> load_actions(const std::filesystem::path& path, const panelfile::TokenNames& names) {
    // Read under the actions file's own input limits; as for the timeline, the path goes with any
    // error.
    auto bytes = files::read_input(path, kActionsInput);
    if (!bytes) return fail(bytes.error().kind, bytes.error().message, path);
    auto a = parse_actions(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {}, names);
    if (!a) return fail(a.error().kind, a.error().message, path);
    return a;
}

}  // namespace panelhost::timeline
