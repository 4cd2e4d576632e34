#include "panel/script.h"

#include "base/strings.h"
#include "records/names.h"

#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace panelhost::panel {

namespace {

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
    if (auto [p, ec] = std::from_chars(s.data(), end, v, 10); ec == std::errc() && p == end) return v;
    if (auto [p, ec] = std::from_chars(s.data(), end, sv, 10); ec == std::errc() && p == end)
        return static_cast<std::uint32_t>(sv);
    if (s.size() > 2 && (s[1] == 'x' || s[1] == 'X'))
        if (auto [p, ec] = std::from_chars(s.data() + 2, end, v, 16); ec == std::errc() && p == end) return v;
    return at_line(line, fmt::format("\"{}\" is not a number", s));
}

// The words of one step, after its verb and without "@N".
using Args = std::vector<std::string>;
using Parse = Result<StepAction> (*)(const Args&, int line);

// Each step: its word, the arguments it takes and how they are read.
struct Verb {
    std::string_view word;
    std::size_t min_args, max_args;
    Parse parse;
};

template <class T> Result<StepAction> plain(const Args&, int) { return T{}; }

const Verb kVerbs[] = {
    {"set", 1, 1,
     [](const Args& a, int line) -> Result<StepAction> {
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
         if (a.empty()) return step::Cycle{};
         auto count = number(a[0], line);
         if (!count) return std::unexpected(count.error());
         if (*count > kMaxScriptCycles)
             return at_line(line, fmt::format("cycle count {} is out of range: expected 0 to {}", a[0], kMaxScriptCycles));
         return step::Cycle{*count};
     }},
    {"refresh", 0, 1,
     [](const Args& a, int line) -> Result<StepAction> {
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
};

Result<StepAction> set_step(const AssignmentReader& read_assignment, const std::string& text, int line) {
    auto assignment = read_assignment(text);
    if (!assignment) return at_line(line, assignment.error().message);
    return step::Set{assignment->first, assignment->second};
}

}  // namespace

std::string_view step_name(const StepAction& action) {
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
                      },
                      action);
}

void print_elements(const ElementTree& tree, std::ostream& out) {
    for (const auto& e : tree.elements) {
        out << fmt::format("element {} {} 0x{:x} result={} flags=0x{:08x}", e.index, records::element_kind_name(e.kind),
                           e.resource_id, e.last_result ? format_double(*e.last_result).c_str() : "-", e.draw_flags);
        for (const auto& name : records::draw_flag_names(e.draw_flags)) out << ' ' << name;
        out << '\n';
    }
}

Result<std::vector<Step>> parse_script(std::string_view text, const AssignmentReader& read_assignment) {
    std::vector<Step> steps;
    std::istringstream in{std::string(text)};
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        if (auto hash = raw.find('#'); hash != std::string::npos) raw.resize(hash);
        std::istringstream words(raw);
        std::string verb, w;
        Args args;
        int instance = 0;
        while (words >> w) {
            if (verb.empty()) {
                verb = w;
            } else if (w[0] == '@') {
                auto n = number(w.substr(1), line);
                if (!n) return std::unexpected(n.error());
                instance = static_cast<int>(*n);
            } else {
                args.push_back(w);
            }
        }
        if (verb.empty()) continue;
        const Verb* rule = nullptr;
        for (const Verb& v : kVerbs)
            if (v.word == verb) rule = &v;
        if (!rule) return at_line(line, fmt::format("unknown step \"{}\"", verb));
        if (args.size() < rule->min_args || args.size() > rule->max_args)
            return at_line(line, fmt::format("wrong number of arguments for \"{}\"", verb));
        // A caller that names tokens reads a `set` step's TOKEN=VALUE itself.
        auto action = verb == "set" && read_assignment ? set_step(read_assignment, args[0], line) : rule->parse(args, line);
        if (!action) return std::unexpected(action.error());
        steps.push_back(Step{line, instance, std::move(*action)});
    }
    return steps;
}

Result<void> run_script(Host& host, GaugeModule& module, const std::vector<Step>& steps, std::ostream& out) {
    std::vector<GaugeInstance*> instances;
    std::map<std::string, std::vector<std::uint32_t>> held;   // library name -> handles taken by `load`
    for (const Step& s : steps) {
        // A step the state of the host does not allow, or a host call that
        // failed (its error kept, faults included), named by its line.
        const std::string where = fmt::format("line {} ({}): ", s.line, step_name(s.action));
        auto refused = [](const std::string& why) -> Result<void> { return fail(ErrorKind::state, why); };
        // The instance the step addresses, for the steps that run one.
        auto on_instance = [&](auto&& run) -> Result<void> {
            GaugeInstance* g = s.instance >= 0 && static_cast<std::size_t>(s.instance) < instances.size()
                                   ? instances[static_cast<std::size_t>(s.instance)]
                                   : nullptr;
            if (!g) return refused(fmt::format("there is no instance {} (add one with \"instance\")", s.instance));
            return run(*g);
        };
        Result<void> r = std::visit(
            Overloaded{
                [&](const step::Set& a) -> Result<void> {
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
                    const std::uint32_t h = host.load_library(a.library);
                    if (!h) return refused("cannot load " + a.library);
                    held[a.library].push_back(h);
                    return {};
                },
                [&](const step::Free& a) -> Result<void> {
                    auto& handles = held[a.library];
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
            },
            s.action);
        if (!r) return fail(where, r.error());
    }
    return {};
}

}  // namespace panelhost::panel
