#include <cmath>
#include <string>

#include "target.h"
#include "text/untrusted.h"
#include "timeline/timeline.h"

namespace panelhost::fuzz {
namespace {

// The names a flight's columns and actions may use, as a tokens file gives them.
const panelfile::TokenNames& names() {
    static const panelfile::TokenNames tokens = [] {
        // The shipped tokens file's names (aircraft/tokens.toml), so that the
        // example flight reads as it does in a replay.
        auto parsed = panelfile::TokenNames::parse("[volts]\ntoken = 752\n[amps]\ntoken = 762\n"
                                                   "[generator]\ntoken = 566\n[volts_gate]\ntoken = 364\n"
                                                   "[left_gear]\ntoken = 333\n[right_gear]\ntoken = 334\n",
                                                   "fuzz tokens");
        if (!parsed) __builtin_trap();
        return std::move(*parsed);
    }();
    return tokens;
}

std::string_view text_of(Input bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A refused input's account: the message as a terminal gets it, which must
// be printable whatever the bytes.
std::string refused(const Error& e) {
    const std::string line = text::escape(e.message);
    if (!text::is_printable(line)) __builtin_trap();
    return "error: " + line;
}

}  // namespace

std::string timeline(Input bytes) {
    auto flight = timeline::Timeline::parse(text_of(bytes), "fuzz.csv", names());
    if (!flight) return refused(flight.error());
    // What a replay relies on: rows in time order, finite, within the limits;
    // every column's readings on rows that exist, in order.
    const auto& times = flight->times();
    if (times.empty() || times.size() > timeline::kMaxRows || flight->row_numbers().size() != times.size())
        __builtin_trap();
    for (std::size_t i = 0; i < times.size(); ++i)
        if (!std::isfinite(times[i]) || times[i] < 0 || times[i] > timeline::kMaxTime || (i > 0 && times[i] <= times[i - 1]))
            __builtin_trap();
    std::size_t readings = 0;
    for (const auto& c : flight->columns()) {
        if (c.rows.size() != c.values.size()) __builtin_trap();
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            if (c.rows[i] >= times.size() || (i > 0 && c.rows[i] <= c.rows[i - 1]) || !std::isfinite(c.values[i]))
                __builtin_trap();
        readings += c.rows.size();
    }
    // Played through, a row at a time and between the rows: every value set
    // is finite, at every step (a later row may set it finite again).
    timeline::Player player(*flight);
    panel::TokenStore tokens;
    const auto play = [&](double t) {
        player.apply(t, tokens);
        for (const auto& [token, value] : tokens.values())
            if (!std::isfinite(value)) __builtin_trap();
    };
    for (std::size_t i = 0; i < times.size(); ++i) {
        play(times[i]);
        if (i + 1 < times.size()) play((times[i] + times[i + 1]) / 2);
    }
    return std::to_string(times.size()) + " rows, " + std::to_string(flight->columns().size()) + " columns, " +
           std::to_string(readings) + " readings";
}

std::string actions(Input bytes) {
    auto read = timeline::parse_actions(text_of(bytes), "fuzz.actions", names());
    if (!read) return refused(read.error());
    for (std::size_t i = 0; i < read->size(); ++i) {
        const double t = (*read)[i].time;
        if (!std::isfinite(t) || t < 0 || t > timeline::kMaxTime || (i > 0 && t < (*read)[i - 1].time)) __builtin_trap();
    }
    return std::to_string(read->size()) + " actions";
}

}  // namespace panelhost::fuzz
