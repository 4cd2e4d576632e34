/*
 * Turns an events file into a panel::EventTable, with one EventAction per top-level TOML table.
 * parse_events first refuses text nested beyond kMaxEventsNesting. It then parses with toml++ and
 * orders the top-level keys by their line. For each table it reads the fields into an action and
 * checks that exactly one operation is given, that the values lie within the token's range from
 * TokenNames, and that no event id repeats. An add without its own range takes the token's range
 * as its bounds. The first problem ends parsing with a message naming the source, the line and the
 * action; load_events reads the file within kEventsFileInput first and attaches the path to any
 * error.
 */
#include "panelfile/events_file.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/hex.h"
#include "base/strings.h"
#include "panelfile/toml_nesting.h"
#include "text/untrusted.h"

namespace panelhost::panelfile {

namespace {

// Levels of nesting an events file may have; it needs three ([name], a
// key, an array).
constexpr int kMaxEventsNesting = 8;

// The "source:line: " style prefix that file_line builds for the first line of a TOML region.
std::string event_line(const std::string& source, const toml::source_region& where) {
    return file_line(source, static_cast<int>(where.begin.line));
}

// Integers and floating-point numbers both count, integers converted to double. A missing node, a
// string or a boolean gives nothing.
std::optional<double> event_number(const toml::node* n) {
    if (!n) return std::nullopt;
    if (auto i = n->as_integer()) return static_cast<double>(i->get());
    if (auto f = n->as_floating_point()) return f->get();
    return std::nullopt;
}

// [a, b] of two finite numbers.
std::optional<std::pair<double, double>> event_pair(const toml::node& node) {
    // [0, 1] passes. [0], [0, 1, 2], [0, inf] and [0, "1"] give nothing.
    const auto* a = node.as_array();
    if (!a || a->size() != 2) return std::nullopt;
    auto x = event_number(a->get(0)), y = event_number(a->get(1));
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    return std::pair{*x, *y};
}

}  // namespace

Result<panel::EventTable> load_events(const std::filesystem::path& path, const TokenNames& names) {
    auto bytes = files::read_input(path, kEventsFileInput);
    if (!bytes) return fail(ErrorKind::input, path.string() + ": " + bytes.error().message, path);
    auto table = parse_events(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                              path.string(), names);
    // parse_events only knows the source text's name, so the path is attached to its error here.
    if (!table) table.error().file = path;
    return table;
}

Result<panel::EventTable> parse_events(std::string_view text, const std::string& source, const TokenNames& names) {
    // The parser recurses once per level: a deep file is refused first.
    if (auto line = line_nested_beyond(text, kMaxEventsNesting))
        return fail(ErrorKind::input, source + ":" + std::to_string(*line) + ": nested deeper than " +
                                          std::to_string(kMaxEventsNesting) +
                                          " levels (tables, dotted keys, arrays and inline tables)");
    toml::table doc;
    try {
        doc = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        // A syntax error reports the line where toml++ found it, with its description escaped
        // before it goes into the message.
        return fail(ErrorKind::input, event_line(source, e.source()) + text::escape(e.description()));
    } catch (const std::exception& e) {
        return fail(ErrorKind::input, source + ": cannot parse the events file (" + text::escape(e.what()) + ")");
    }
    // In the order of the file, so that messages and listings follow it.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The entries are sorted by the line of their key rather than taken in the table's iteration
    // order, so that errors and the table follow the file.
    for (const auto& [key, node] : doc) entries.emplace_back(&key, &node);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin.line < b.first->source().begin.line;
    });
    panel::EventTable table;
    for (const auto& [key_ptr, node_ptr] : entries) {
        const std::string name(key_ptr->str());
        const std::string here = event_line(source, key_ptr->source());
        const auto bad = [&](const std::string& why) { return fail(ErrorKind::input, here + name + ": " + why); };
        if (!is_token_name(name))
            return fail(ErrorKind::input, here + "\"" + text::escape(name) +
                                              "\" is not an event name (a letter or _, then letters, digits, _)");
        const toml::table* t = node_ptr->as_table();
        // A top-level key that is not a table, such as `x = 1`, is refused.
        if (!t) return bad("expected a table ([" + name + "]) with event, token and toggle, set or add");
        panel::EventAction action;
        action.name = name;
        // ops counts toggle, set and add. A table naming two of them keeps only the later one's
        // values in `action` until the check after the loop refuses it.
        bool has_event = false, has_token = false;
        int ops = 0;
        const toml::node* bounds = nullptr;
        // Left empty unless at_bounds is given, so that the default applies only to an add, and so
        // that giving it with toggle or set can be detected.
        std::optional<panel::AtBounds> at_bounds;
        std::string token_text;
        for (const auto& [field_key, value] : *t) {
            const std::string field(field_key.str());
            const std::string at = event_line(source, field_key.source()) + name + "." + text::escape(field) + ": ";
            const auto wrong = [&](const std::string& why) { return fail(ErrorKind::input, at + why); };
            if (field == "event") {
                const auto* n = value.as_integer();
                // Only integers are accepted, so 1.0 is refused. Zero and values above 32 bits are
                // refused, so the cast below cannot lose bits.
                if (!n || n->get() < 1 || n->get() > 0xFFFFFFFFll)
                    return wrong("expected an event id, an integer from 1 to 0xFFFFFFFF");
                action.event = static_cast<std::uint32_t>(n->get());
                has_event = true;
            } else if (field == "token") {
                // A name is resolved through the tokens file; a number is taken as it is.
                // token_text keeps the form written, for the message about missing bounds.
                if (const auto* s = value.as_string()) {
                    token_text = s->get();
                    auto token = names.resolve(token_text);
                    if (!token) return wrong(text::escape(token.error().message));
                    action.token = *token;
                } else if (const auto* n = value.as_integer()) {
                    if (n->get() < 1 || n->get() > 0xFFFFFFFFll)
                        return wrong("expected a token number from 1 to 4294967295");
                    action.token = static_cast<std::uint32_t>(n->get());
                    token_text = std::to_string(action.token);
                } else {
                    return wrong("expected a token: a name of the tokens file, or a number");
                }
                // An integer token was already kept at 1 or more, so only a name that resolves to
                // 0 is caught here.
                if (action.token == 0) return wrong("token 0 is no variable");
                has_token = true;
            } else if (field == "toggle") {
                auto p = event_pair(value);
                if (!p) return wrong("expected the two finite values to toggle between, [A, B]");
                // [1, 1] is refused; [1, 0] is allowed.
                if (p->first == p->second) return wrong("toggles between one value only");
                action.op = panel::EventOp::toggle;
                action.first = p->first;
                action.second = p->second;
                ++ops;
            } else if (field == "set" || field == "add") {
                auto v = event_number(&value);
                if (!v || !std::isfinite(*v)) return wrong("expected a finite number");
                // add = 0 is refused, but set = 0 is a valid action.
                if (field == "add" && *v == 0) return wrong("adds nothing");
                action.op = field == "set" ? panel::EventOp::set : panel::EventOp::add;
                action.first = *v;
                ++ops;
            } else if (field == "range") {
                auto p = event_pair(value);
                if (!p) return wrong("expected [low, high], two finite numbers");
                // The negated form also refuses equal bounds, such as [5, 5].
                if (!(p->first < p->second)) return wrong("low must be below high");
                bounds = &value;
                action.low = p->first;
                action.high = p->second;
            } else if (field == "at_bounds") {
                const auto* s = value.as_string();
                if (!s || (s->get() != "clamp" && s->get() != "wrap")) return wrong("expected \"clamp\" or \"wrap\"");
                at_bounds = s->get() == "clamp" ? panel::AtBounds::clamp : panel::AtBounds::wrap;
            } else if (field == "description") {
                // A description is only type-checked; it is not stored in the action.
                if (!value.as_string()) return wrong("expected a string");
            } else {
                return wrong("unknown key (event, token, toggle, set, add, range, at_bounds and description are known)");
            }
        }
        if (!has_event) return bad("no event id (event = N)");
        if (!has_token) return bad("no token (token = \"name\" or a number)");
        // Zero operations and more than one operation are refused alike.
        if (ops != 1) return bad("expected exactly one of toggle = [A, B], set = V and add = N");
        if (action.op != panel::EventOp::add && (bounds || at_bounds))
            return bad("range and at_bounds go with add only");
        // A token with no info, or with info but no range, is unbounded, so within() accepts any
        // value.
        const TokenInfo* info = names.for_token(action.token);
        const auto within = [&](double v) { return !info || !info->range || (v >= info->range->low && v <= info->range->high); };
        // The range text is only built when a range exists. Only the messages below use it, and
        // they are reached only when within() has failed, which needs a range.
        const std::string token_range =
            info && info->range ? fmt::format("{}'s range [{}, {}]", info->name, format_double(info->range->low),
                                              format_double(info->range->high))
                                : std::string();
        switch (action.op) {
        case panel::EventOp::toggle:
            if (!within(action.first) || !within(action.second))
                return bad(fmt::format("toggles between {} and {}, outside {}", format_double(action.first),
                                       format_double(action.second), token_range));
            break;
        case panel::EventOp::set:
            if (!within(action.first))
                return bad(fmt::format("sets {}, outside {}", format_double(action.first), token_range));
            break;
        case panel::EventOp::add:
            // With no range of its own, an add uses the token's range. For example, a token with
            // range [0, 10] and add = 1 gives low 0 and high 10.
            if (!bounds) {
                if (!info || !info->range)
                    return bad("add needs bounds: range = [low, high] here, or a range for token " + text::escape(token_text) +
                               " in the tokens file");
                action.low = info->range->low;
                action.high = info->range->high;
            } else if (!within(action.low) || !within(action.high)) {
                return bad(fmt::format("its range [{}, {}] is not within {}", format_double(action.low),
                                       format_double(action.high), token_range));
            }
            // A step may be as wide as the bounds but no wider. With bounds [0, 10], add = -10
            // passes and add = 12 is refused.
            if (std::abs(action.first) > action.high - action.low)
                return bad(fmt::format("adds {}, more than its range [{}, {}] is wide", format_double(action.first),
                                       format_double(action.low), format_double(action.high)));
            // Clamp is used when at_bounds is not given.
            action.at_bounds = at_bounds.value_or(panel::AtBounds::clamp);
            break;
        }
        // Each event id may have one action. The message names the earlier action holding it.
        if (const panel::EventAction* other = table.find(action.event))
            return bad(fmt::format("event {} has an action already ({})", hex(action.event), other->name));
        // EventTable::add may refuse for its own reasons; its message is passed on with this
        // action's line.
        if (auto r = table.add(std::move(action)); !r) return bad(r.error().message);
    }
    return table;
}

// Looks for events.toml next to `file`, with the same reading limits that load_events uses.
Result<std::optional<std::filesystem::path>> events_file_beside(const std::filesystem::path& file) {
    return file_beside(file, kEventsFileName, kEventsFileInput);
}

}  // namespace panelhost::panelfile
