/*
 * Turns a line-based script into typed steps and plays them against a Host. parse_script cuts each
 * line at '#', takes its first word as the verb, any '@N' word as the instance index and the rest
 * as arguments. It then finds the verb in kVerbs, checks the argument count and lets that verb's
 * parser build a StepAction variant. run_script visits the steps in order, keeping the instances
 * added so far, numbered from 0 in the order they were added, and the library handles each load
 * took. step_name, print_elements and pointer_actions give the text for errors, warnings and
 * output, and the first error in either pass stops it.
 */
#include "panel/script.h"

#include "base/hex.h"
#include "base/strings.h"
#include "records/names.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace panelhost::panel {

namespace {

// Merges several lambdas into one visitor, so std::visit can pick the one matching the step's
// type.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

std::unexpected<Error> at_line(int line, const std::string& why) {
    return fail(ErrorKind::usage, fmt::format("line {}: {}", line, why));
}

// A decimal number, a negative one (taken as its 32-bit pattern, as a
// service code may be), or hexadecimal with 0x.
Result<std::uint32_t> number(const std::string& s, int line) {
    std::uint32_t v = 0;
    std::int32_t sv = 0;
    const char* end = s.data() + s.size();
    // Three reads are tried in order: unsigned decimal, then signed decimal, then hexadecimal;
    // each must consume the whole word, and from_chars takes no leading '+' or space. Example:
    // "-1" fails the first read, parses as -1 in the second and returns 0xFFFFFFFF.
    if (auto [p, ec] = std::from_chars(s.data(), end, v, 10); ec == std::errc() && p == end) return v;
    if (auto [p, ec] = std::from_chars(s.data(), end, sv, 10); ec == std::errc() && p == end)
        return static_cast<std::uint32_t>(sv);
    // "4294967296" overflows both decimal reads and, lacking an x, is reported as not a number; so
    // is the empty word.
    if (s.size() > 2 && (s[1] == 'x' || s[1] == 'X'))
        if (auto [p, ec] = std::from_chars(s.data() + 2, end, v, 16); ec == std::errc() && p == end) return v;
    return at_line(line, fmt::format("\"{}\" is not a number", s));
}

// A pointer coordinate: a whole number within the bound, either sign.
Result<std::int32_t> coordinate(const std::string& s, int line) {
    std::int32_t v = 0;
    const char* end = s.data() + s.size();
    // The bounds of kMaxScriptCoordinate on either side are inclusive; a leading '+' fails
    // from_chars and so is refused.
    if (auto [p, ec] = std::from_chars(s.data(), end, v, 10);
        ec == std::errc() && p == end && v >= -kMaxScriptCoordinate && v <= kMaxScriptCoordinate)
        return v;
    return at_line(line, fmt::format("\"{}\" is not a coordinate: expected a whole number from {} to {}", s,
                                     -kMaxScriptCoordinate, kMaxScriptCoordinate));
}

Result<gauge::Point> point(const std::string& x, const std::string& y, int line) {
    // x is read first, so when both coordinates are wrong the error names x.
    auto px = coordinate(x, line);
    if (!px) return std::unexpected(px.error());
    auto py = coordinate(y, line);
    if (!py) return std::unexpected(py.error());
    return gauge::Point{*px, *py};
}

// A failure key: 1 to 0xFFFFFFFF, in decimal or hexadecimal with 0x.
Result<std::uint32_t> failure_key(const std::string& s, int line) {
    std::uint32_t v = 0;
    const char* end = s.data() + s.size();
    // A bare "0x" is too short to count as hexadecimal, and it then fails the decimal read at the
    // x.
    const bool hexadecimal = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* begin = s.data() + (hexadecimal ? 2 : 0);
    // In decimal the first character must be a digit; the read must take the whole word and give a
    // nonzero value, so "0" and "0x0" are refused while "0x10" gives 16.
    if (begin < end && ((*begin >= '0' && *begin <= '9') || hexadecimal))
        if (auto [p, ec] = std::from_chars(begin, end, v, hexadecimal ? 16 : 10); ec == std::errc() && p == end && v != 0)
            return v;
    return at_line(line, fmt::format("\"{}\" is not a failure key: expected a number from 1 to 4294967295 (or 0x1 to "
                                     "0xFFFFFFFF)", s));
}

// The words of one step, after its verb and without "@N".
using Args = std::vector<std::string>;
using Parse = Result<StepAction> (*)(const Args&, int line);

// Each step: its word, the arguments it takes and how they are read.
struct Verb {
    // min_args and max_args bound the argument count, both inclusive; "@N" words are not counted.
    std::string_view word;
    std::size_t min_args, max_args;
    Parse parse;
};

// Parser for steps that take no arguments: the action is the default-constructed step.
template <class T> Result<StepAction> plain(const Args&, int) { return T{}; }

// Entries are looked up by exact verb word in parse_script, and each parser runs only after the
// count has passed its bounds, so required words are indexed directly and optional ones are
// guarded by empty() or size().
const Verb kVerbs[] = {
    {"set", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         // This is the default reader for TOKEN=VALUE; parse_script uses the caller's reader
         // instead when one is given.
         auto assignment = parse_assignment(a[0]);
         if (!assignment) return at_line(line, assignment.error().message);
         return step::Set{assignment->first, assignment->second};
     }},
    {"imports", 0, 0, plain<step::Imports>},
    {"module-init", 0, 0, plain<step::ModuleInit>},
    {"module-deinit", 0, 0, plain<step::ModuleDeinit>},
    {"instance", 0, 0, plain<step::AddInstance>},
    {"send", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         auto code = number(a[0], line);
         if (!code) return std::unexpected(code.error());
         return step::Send{*code};
     }},
    {"cycle", 0, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         // With no count the step keeps Cycle's own default count.
         if (a.empty()) return step::Cycle{};
         auto count = number(a[0], line);
         if (!count) return std::unexpected(count.error());
         // A negative count arrives from number() as its 32-bit pattern and meets the same upper
         // bound.
         if (*count > kMaxScriptCycles)
             return at_line(line, fmt::format("cycle count {} is out of range: expected 0 to {}", a[0], kMaxScriptCycles));
         return step::Cycle{*count};
     }},
    {"refresh", 0, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         // With no element the step is run through refresh_sources instead of refresh_source.
         if (a.empty()) return step::Refresh{};
         auto element = number(a[0], line);
         if (!element) return std::unexpected(element.error());
         return step::Refresh{*element};
     }},
    {"callback", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         auto element = number(a[0], line);
         if (!element) return std::unexpected(element.error());
         return step::Callback{*element};
     }},
    {"load", 1, 1, [](const Args& a, int) -> Result<StepAction> { return step::Load{a[0]}; }},
    {"free", 1, 1, [](const Args& a, int) -> Result<StepAction> { return step::Free{a[0]}; }},
    {"thread-attach", 0, 0, plain<step::ThreadAttach>},
    {"thread-detach", 0, 0, plain<step::ThreadDetach>},
    {"print", 0, 0, plain<step::Print>},
    {"unload", 0, 0, plain<step::Unload>},
    {"click", 2, 3,
     [](const Args& a, int line) -> Result<StepAction> {
         auto at = point(a[0], a[1], line);
         if (!at) return std::unexpected(at.error());
         // With no third word, a click is a left click.
         const std::string word = a.size() > 2 ? a[2] : "left";
         step::Pointer p{.word = "click"};
         const auto press_release = [&](std::uint32_t press, std::uint32_t release) {
             p.actions = {{press, *at}, {release, *at}};
         };
         // Each of the three button words becomes a press and its release at the same point, which
         // means two pointer calls when the step runs.
         if (word == "left") {
             press_release(gauge::kMouseLeftPress, gauge::kMouseLeftRelease);
         } else if (word == "right") {
             press_release(gauge::kMouseRightPress, gauge::kMouseRightRelease);
         } else if (word == "middle") {
             press_release(gauge::kMouseMiddlePress, gauge::kMouseMiddleRelease);
         } else if (const std::uint32_t action = records::mouse_action_named(word);
                    action != 0 && action != gauge::kMouseLeave) {
             // Reached for a word that names one action other than leave; 0 from
             // mouse_action_named means no such name, and leave is kept out because Host::pointer
             // refuses it.
             p.actions = {{action, *at}};
         } else {
             return at_line(line, fmt::format("unknown click action \"{}\": expected left, right, middle or the name "
                                              "of one action (left_press, left_release, right_press, right_release, "
                                              "middle_press, middle_release, double_click, drag, wheel_up, "
                                              "wheel_down, move)", word));
         }
         return p;
     }},
    {"wheel", 3, 3,
     [](const Args& a, int line) -> Result<StepAction> {
         auto at = point(a[0], a[1], line);
         if (!at) return std::unexpected(at.error());
         std::int32_t n = 0;
         const char* end = a[2].data() + a[2].size();
         // Notches must be a nonzero whole number within kMaxScriptNotches on either side; the
         // sign picks the direction.
         if (auto [p, ec] = std::from_chars(a[2].data(), end, n, 10);
             ec != std::errc() || p != end || n == 0 || n < -kMaxScriptNotches || n > kMaxScriptNotches)
             return at_line(line, fmt::format("wheel notches \"{}\" out of range: expected 1 to {} (up) or -1 to "
                                              "-{} (down)", a[2], kMaxScriptNotches, kMaxScriptNotches));
         step::Pointer p{.word = "wheel"};
         // One wheel action is made per notch, so "wheel 3 4 -2" yields two wheel-down actions at
         // 3,4.
         p.actions.assign(static_cast<std::size_t>(n > 0 ? n : -n),
                          {n > 0 ? gauge::kMouseWheelUp : gauge::kMouseWheelDown, *at});
         return p;
     }},
    {"drag", 4, 4,
     [](const Args& a, int line) -> Result<StepAction> {
         auto from = point(a[0], a[1], line);
         if (!from) return std::unexpected(from.error());
         auto to = point(a[2], a[3], line);
         if (!to) return std::unexpected(to.error());
         // The step presses at the start, drags to the end and releases there; the release can
         // reach the pressed area through the hold Host::pointer keeps.
         return step::Pointer{.word = "drag",
                              .actions = {{gauge::kMouseLeftPress, *from},
                                          {gauge::kMouseDrag, *to},
                                          {gauge::kMouseLeftRelease, *to}}};
     }},
    {"move", 2, 2,
     [](const Args& a, int line) -> Result<StepAction> {
         auto at = point(a[0], a[1], line);
         if (!at) return std::unexpected(at.error());
         return step::Pointer{.word = "move", .actions = {{gauge::kMouseMove, *at}}};
     }},
    {"leave", 0, 0, plain<step::Leave>},
    {"fail", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         auto key = failure_key(a[0], line);
         if (!key) return std::unexpected(key.error());
         return step::Fail{*key};
     }},
    {"repair", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
         auto key = failure_key(a[0], line);
         if (!key) return std::unexpected(key.error());
         return step::Repair{*key};
     }},
};

// "left_press, left_release at 5,5", "left_press, drag, left_release at 1,1 and 9,9".
std::string pointer_actions(const step::Pointer& p) {
    // Names and points are each listed once, in first-seen order, so three wheel-up notches at 2,2
    // read "wheel_up at 2,2".
    std::vector<std::string> names, points;
    for (const auto& [action, at] : p.actions) {
        std::string name = records::mouse_action_name(action), where = fmt::format("{},{}", at.x, at.y);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        if (std::find(points.begin(), points.end(), where) == points.end()) points.push_back(where);
    }
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    out += " at ";
    for (std::size_t i = 0; i < points.size(); ++i) out += (i ? " and " : "") + points[i];
    return out;
}

Result<StepAction> set_step(const AssignmentReader& read_assignment, const std::string& text, int line) {
    auto assignment = read_assignment(text);
    if (!assignment) return at_line(line, assignment.error().message);
    return step::Set{assignment->first, assignment->second};
}

}  // namespace

std::string_view step_name(const StepAction& action) {
    // A Pointer step is named by its own verb word (click, wheel, drag or move), so every name
    // here matches the word the script used.
    return std::visit(Overloaded{
                          [](const step::Set&) { return "set"; },
                          [](const step::Imports&) { return "imports"; },
                          [](const step::ModuleInit&) { return "module-init"; },
                          [](const step::ModuleDeinit&) { return "module-deinit"; },
                          [](const step::AddInstance&) { return "instance"; },
                          [](const step::Send&) { return "send"; },
                          [](const step::Cycle&) { return "cycle"; },
                          [](const step::Refresh&) { return "refresh"; },
                          [](const step::Callback&) { return "callback"; },
                          [](const step::Load&) { return "load"; },
                          [](const step::Free&) { return "free"; },
                          [](const step::ThreadAttach&) { return "thread-attach"; },
                          [](const step::ThreadDetach&) { return "thread-detach"; },
                          [](const step::Print&) { return "print"; },
                          [](const step::Unload&) { return "unload"; },
                          [](const step::Pointer& p) { return p.word.data(); },
                          [](const step::Leave&) { return "leave"; },
                          [](const step::Fail&) { return "fail"; },
                          [](const step::Repair&) { return "repair"; },
                      },
                      action);
}

void print_elements(const ElementTree& tree, std::ostream& out) {
    for (const auto& e : tree.elements) {
        // Writes one line per element: the index, the kind, the resource id in hex, the last
        // result or "-" when there is none, and the draw flags as eight hex digits followed by the
        // names of the set flags.
        out << fmt::format("element {} {} 0x{:x} result={} flags=0x{:08x}", e.index, records::element_kind_name(e.kind),
                           e.resource_id, e.last_result ? format_double(*e.last_result).c_str() : "-", e.draw_flags);
        for (const auto& name : records::draw_flag_names(e.draw_flags)) out << ' ' << name;
        // What the failure keys switched on do to it, when they do anything.
        if (e.failed.freeze) out << " failed=freeze";
        if (e.failed.zero) out << " failed=zero";
        if (e.failed.hide) out << " failed=hide";
        out << '\n';
    }
}

Result<std::vector<Step>> parse_script(std::string_view text, const AssignmentReader& read_assignment) {
    std::vector<Step> steps;
    std::istringstream in{std::string(text)};
    std::string raw;
    // Lines count from 1 with blank and comment-only lines included, so errors name the line as
    // the file shows it.
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        // A '#' anywhere ends the line, even inside what would be an argument.
        if (auto hash = raw.find('#'); hash != std::string::npos) raw.resize(hash);
        std::istringstream words(raw);
        std::string verb, w;
        Args args;
        // The instance is 0 unless an "@N" word follows the verb; with several such words, the
        // last wins.
        int instance = 0;
        while (words >> w) {
            if (verb.empty()) {
                verb = w;
            } else if (w[0] == '@') {
                // N is read by number(), so a value above INT_MAX turns negative in the cast and
                // run_script refuses it as no such instance.
                auto n = number(w.substr(1), line);
                if (!n) return std::unexpected(n.error());
                instance = static_cast<int>(*n);
            } else {
                args.push_back(w);
            }
        }
        // Lines left with no words once the comment is cut are skipped.
        if (verb.empty()) continue;
        const Verb* rule = nullptr;
        for (const Verb& v : kVerbs)
            if (v.word == verb) rule = &v;
        // Any error, here or below, ends parsing at once and returns no steps.
        if (!rule) return at_line(line, fmt::format("unknown step \"{}\"", verb));
        // Counts are checked before the parser runs, so no parser sees too few words.
        if (args.size() < rule->min_args || args.size() > rule->max_args)
            return at_line(line, fmt::format("wrong number of arguments for \"{}\"", verb));
        // A caller that names tokens reads a `set` step's TOKEN=VALUE itself.
        auto action = verb == "set" && read_assignment ? set_step(read_assignment, args[0], line) : rule->parse(args, line);
        if (!action) return std::unexpected(action.error());
        steps.push_back(Step{line, instance, std::move(*action)});
    }
    return steps;
}

Result<void> run_script(Host& host, GaugeModule& module, const std::vector<Step>& steps, std::ostream& out,
                        const ScriptWarning& warn) {
    // Instances are numbered by the order of "instance" steps, and "@N" indexes into that order.
    std::vector<GaugeInstance*> instances;
    // Free pops the most recent handle for a name, so a script releases only what its own loads
    // took, last first.
    std::map<std::string, std::vector<std::uint32_t>> held;   // library name -> handles taken by `load`
    for (const Step& s : steps) {
        // A step the state of the host does not allow, or a host call that
        // failed (its error kept, faults included), named by its line.
        const std::string where = fmt::format("line {} ({}): ", s.line, step_name(s.action));
        const auto warning = [&](const std::string& what) {
            if (warn) warn(where + what);
        };
        auto refused = [](const std::string& why) -> Result<void> { return fail(ErrorKind::state, why); };
        // The instance the step addresses, for the steps that run one.
        auto on_instance = [&](auto&& run) -> Result<void> {
            // An index below zero or past the instances added so far finds none; the default 0
            // needs one earlier "instance" step.
            GaugeInstance* g = s.instance >= 0 && static_cast<std::size_t>(s.instance) < instances.size()
                                   ? instances[static_cast<std::size_t>(s.instance)]
                                   : nullptr;
            if (!g) return refused(fmt::format("there is no instance {} (add one with \"instance\")", s.instance));
            return run(*g);
        };
        Result<void> r = std::visit(
            Overloaded{
                [&](const step::Set& a) -> Result<void> {
                    // The set happens at its place in the order, so only later steps see the new
                    // value.
                    host.tokens().set(a.token, a.value);
                    return {};
                },
                [&](const step::Imports&) { return host.write_import_table(module); },
                [&](const step::ModuleInit&) { return host.module_init(module); },
                [&](const step::ModuleDeinit&) { return host.module_deinit(module); },
                [&](const step::AddInstance&) -> Result<void> {
                    auto g = host.add_instance(module);
                    if (!g) return std::unexpected(g.error());
                    instances.push_back(*g);
                    return {};
                },
                [&](const step::Load& a) -> Result<void> {
                    // A returned handle of 0 is treated as failure.
                    const std::uint32_t h = host.load_library(a.library);
                    if (!h) return refused("cannot load " + a.library);
                    held[a.library].push_back(h);
                    return {};
                },
                [&](const step::Free& a) -> Result<void> {
                    auto& handles = held[a.library];
                    // Freeing a library the script never loaded, or has already freed as often as
                    // it loaded, is refused.
                    if (handles.empty()) return refused("no reference to " + a.library + " is held by the script");
                    host.free_library(handles.back());
                    handles.pop_back();
                    return {};
                },
                [&](const step::ThreadAttach&) { return host.thread_attach(); },
                [&](const step::ThreadDetach&) { return host.thread_detach(); },
                [&](const step::Unload&) { return host.unload_module(module); },
                [&](const step::Send& a) {
                    return on_instance([&](GaugeInstance& g) { return host.send(g, a.code); });
                },
                [&](const step::Cycle& a) {
                    return on_instance([&](GaugeInstance& g) -> Result<void> {
                        // Cycles stop at the first failing one, whose error becomes the step's.
                        for (std::uint32_t i = 0; i < a.count; ++i)
                            if (auto c = host.update_cycle(g); !c) return c;
                        return {};
                    });
                },
                [&](const step::Refresh& a) {
                    return on_instance([&](GaugeInstance& g) {
                        return a.element ? host.refresh_source(g, *a.element) : host.refresh_sources(g);
                    });
                },
                [&](const step::Callback& a) {
                    return on_instance([&](GaugeInstance& g) -> Result<void> {
                        if (auto c = host.call_update(g, a.element); !c) return std::unexpected(c.error());
                        return {};
                    });
                },
                [&](const step::Print&) {
                    return on_instance([&](GaugeInstance& g) -> Result<void> {
                        auto tree = host.elements(g);
                        if (!tree) return std::unexpected(tree.error());
                        print_elements(*tree, out);
                        return {};
                    });
                },
                [&](const step::Pointer& a) {
                    return on_instance([&](GaugeInstance& g) -> Result<void> {
                        bool taken = false;
                        // Warns when an area posted an event that changed nothing; the text tells
                        // whether an events file is loaded at all.
                        const auto unacted = [&](const Dispatch& d) {
                            if (d.event && !d.change)
                                warning(fmt::format("area {} posted event {}, which {}", *d.area, hex(*d.event, 8),
                                                    host.events().empty()
                                                        ? "nothing acts on: no events file (--events FILE)"
                                                        : "the events file gives no action"));
                        };
                        // Each action is one Host::pointer call; the first error ends the step,
                        // and the actions before it have already run.
                        for (const auto& [action, at] : a.actions) {
                            auto r = host.pointer(g, action, at);
                            if (!r) return std::unexpected(r.error());
                            for (const Dispatch& d : r->leaves) unacted(d);
                            unacted(r->taken);
                            // One area taking any action of the step is enough to silence the
                            // no-area warning.
                            taken |= r->taken.area.has_value();
                        }
                        // A pointer moves over empty places all the time; a
                        // click, wheel or drag there is likely a slip.
                        if (!taken && a.word != "move") warning("no area takes " + pointer_actions(a));
                        return {};
                    });
                },
                [&](const step::Leave&) {
                    return on_instance([&](GaugeInstance& g) -> Result<void> {
                        auto r = host.pointer_gone(g);
                        if (!r) return std::unexpected(r.error());
                        return {};
                    });
                },
                [&](const step::Fail& a) -> Result<void> {
                    // The key is switched on even when the warning below follows; the warning
                    // needs at least one instance, since failure_keys reads only instances.
                    host.set_failure(a.key, true, trace::FailureSource::script);
                    if (!instances.empty() && !host.failure_keys().contains(a.key))
                        warning(fmt::format("no element of the gauge names failure key {}", a.key));
                    return {};
                },
                [&](const step::Repair& a) -> Result<void> {
                    // Repairing a key that is not on only warns; set_failure then changes nothing.
                    if (!host.failures().contains(a.key))
                        warning(fmt::format("failure key {} is not switched on", a.key));
                    host.set_failure(a.key, false, trace::FailureSource::script);
                    return {};
                },
            },
            s.action);
        // The effects of earlier steps stay in the host; the error gains the step's line and name.
        if (!r) return fail(where, r.error());
    }
    return {};
}

}  // namespace panelhost::panel
