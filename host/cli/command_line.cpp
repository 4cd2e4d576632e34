#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <regex>

#include "cli/options.h"
#include "cli/suggest.h"
#include "cli/verbs.h"

namespace panelhost::cli {

namespace {

// Options panelhost once spelled otherwise, with what each is now, for a
// verb that has the new one: a refusal of the old spelling names it.
struct Respelled {
    const char* was;
    const char* now;        // what to type instead
    const char* option;     // the option the verb must have
};
constexpr Respelled kRespelled[] = {
    {"--json", "--format json", "--format"},
    {"--out", "--png", "--png"},
};

std::vector<std::string> verb_names(const std::vector<Verb>& verbs) {
    std::vector<std::string> names;
    for (const auto& v : verbs) names.push_back(v.command->get_name());
    return names;
}

const Verb* find_verb(const std::vector<Verb>& verbs, const std::string& name) {
    for (const auto& v : verbs)
        if (v.command->get_name() == name) return &v;
    return nullptr;
}

// The long options of a command, "--set" and the like, --help included.
std::vector<std::string> long_options(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options())
        for (const auto& name : o->get_lnames()) names.push_back("--" + name);
    return names;
}

// Its positional arguments, by their names ("FILE").
std::vector<const CLI::Option*> positionals(const CLI::App& command) {
    std::vector<const CLI::Option*> found;
    for (const CLI::Option* o : command.get_options())
        if (o->get_positional() && o->get_lnames().empty()) found.push_back(o);
    return found;
}

// `panelhost` alone: the verbs, one line each, and where to read more.
void print_verbs(const std::vector<Verb>& verbs, std::ostream& err) {
    std::size_t width = 0;
    for (const auto& v : verbs) width = std::max(width, v.command->get_name().size());
    err << "panelhost: no command given; the commands are:\n";
    for (const auto& v : verbs)
        err << "  " << v.command->get_name() << std::string(width + 2 - v.command->get_name().size(), ' ')
            << v.command->get_description() << '\n';
    err << "Run 'panelhost help' for more, and 'panelhost help COMMAND' for a command's options.\n";
}

std::unexpected<Error> unknown_command(const std::string& word, const std::vector<Verb>& verbs) {
    auto candidates = verb_names(verbs);
    candidates.push_back("help");
    return usage_error(word + ": unknown command" + did_you_mean(word, candidates) +
                       " ('panelhost help' lists the commands)");
}

// A word before any verb that starts with '-' and is not --help or
// --version.
std::unexpected<Error> unknown_first_option(const std::string& word, const std::vector<Verb>& verbs) {
    const std::string name = word.substr(0, word.find('='));
    std::string owners;
    for (const auto& v : verbs) {
        const auto options = long_options(*v.command);
        if (std::ranges::find(options, name) != options.end())
            owners += (owners.empty() ? "" : ", ") + v.command->get_name();
    }
    if (!owners.empty())
        return usage_error(name + ": an option of " + owners + "; give it after the command (panelhost COMMAND " +
                           name + " ...)");
    return usage_error(name + ": unknown option" + did_you_mean(name, {"--help", "--version"}) +
                       " (before a command panelhost takes only --help and --version)");
}

// A word the verb's parser did not take: an unknown option, or an argument
// too many.
std::unexpected<Error> extra_word(const CLI::App& verb, const std::string& word) {
    const std::string& v = verb.get_name();
    if (!word.empty() && word[0] == '-') {
        const std::string name = word.substr(0, word.find('='));
        const auto options = long_options(verb);
        std::string fix;
        for (const auto& r : kRespelled)
            if (name == r.was && std::ranges::find(options, r.option) != options.end())
                fix = std::string("; did you mean '") + r.now + "'?";
        if (fix.empty()) fix = did_you_mean(name, options);
        return usage_error(name + ": unknown option of " + v + fix + " ('panelhost help " + v + "' lists them)");
    }
    std::string takes;
    for (const CLI::Option* p : positionals(verb)) takes += (takes.empty() ? "" : " ") + p->get_name();
    return usage_error(word + ": an argument too many; " + v + " takes " + (takes.empty() ? "none" : takes) +
                       " ('panelhost help " + v + "' shows its usage)");
}

// CLI11's own refusals in panelhost's words. Each names the option or
// argument first; anything not matched here is already of that form
// ("--timeout: 0 is out of range: expected ...").
std::unexpected<Error> refusal(const CLI::ParseError& e, const CLI::App* verb) {
    const std::string what = e.what();
    const std::string name = e.get_name();
    const std::string v = verb ? verb->get_name() : "panelhost";
    std::smatch m;
    if (name == "RequiredError" && std::regex_match(what, m, std::regex("(.+) is required"))) {
        const std::string missing = m[1];
        std::string description;
        if (verb)
            if (const CLI::Option* o = verb->get_option_no_throw(missing)) description = " (" + o->get_description() + ")";
        return usage_error(v + ": no " + missing + " given" + description + "; 'panelhost help " + v +
                           "' shows its usage");
    }
    if (name == "ExcludesError" && std::regex_match(what, m, std::regex("(\\S+) excludes (\\S+)")))
        return usage_error(std::string(m[1]) + " and " + std::string(m[2]) + " do not go together; leave one of them out");
    if (name == "RequiresError" && std::regex_match(what, m, std::regex("(\\S+) requires (\\S+)")))
        return usage_error(std::string(m[1]) + ": only with " + std::string(m[2]) + "; give " + std::string(m[2]) +
                           " too");
    if (name == "ArgumentMismatch" && std::regex_match(what, m, std::regex("(\\S+): \\d+ required (\\S+) missing")))
        return usage_error(std::string(m[1]) + ": no value given; it takes " + std::string(m[2]));
    if (name == "ConversionError" && std::regex_match(what, m, std::regex("Could not convert: (\\S+) = (.*)")))
        return usage_error(std::string(m[1]) + ": \"" + std::string(m[2]) + "\" is not a value it takes ('panelhost help " +
                           v + "' shows what it takes)");
    return usage_error(what);
}

}  // namespace

Verdict run_command_line(int argc, char** argv, Context& context) {
    // Named here, not after argv[0], so that the help reads the same from any
    // folder (the manual page is made from it).
    CLI::App app{"panelhost: runs Flight Simulator gauge modules (.gau) in an emulated 32-bit machine",
                 "panelhost"};
    app.set_version_flag("--version", "panelhost " PANELHOST_VERSION);
    app.require_subcommand(1);
    const std::vector<Verb> verbs = {inspect_verb(app, context), run_verb(app, context),   validate_verb(app, context),
                                     sweep_verb(app, context),   panel_verb(app, context), serve_verb(app, context),
                                     replay_verb(app, context)};
    app.footer("'panelhost help COMMAND' (or 'panelhost COMMAND --help') shows a command's options.");
    // A word a verb does not know is refused here, with the word meant.
    for (const auto& v : verbs) v.command->allow_extras();

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_verbs(verbs, context.err);
        return reported(ErrorKind::usage);
    }
    // `help` and `help VERB` are --help and `VERB --help`; `help help` is
    // the first, whose closing line says what help takes.
    if (args[0] == "help") {
        if (args.size() > 2) return usage_error(args[2] + ": help takes one command at most (panelhost help COMMAND)");
        if (args.size() == 1 || args[1] == "--help" || args[1] == "-h" || args[1] == "help")
            args = {"--help"};
        else if (find_verb(verbs, args[1]))
            args = {args[1], "--help"};
        else
            return unknown_command(args[1], verbs);
    }
    // The first word: a verb, --help or --version.
    if (args[0].starts_with("-")) {
        if (args[0] != "--help" && args[0] != "-h" && args[0] != "--version") return unknown_first_option(args[0], verbs);
    } else if (!find_verb(verbs, args[0])) {
        return unknown_command(args[0], verbs);
    }
    const Verb* verb = args[0].starts_with("-") ? nullptr : find_verb(verbs, args[0]);

    std::vector<char*> words = {argv[0]};
    for (auto& a : args) words.push_back(a.data());
    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::CallForHelp& e) {
        app.exit(e, context.out, context.err);
        return {};
    } catch (const CLI::CallForAllHelp& e) {
        app.exit(e, context.out, context.err);
        return {};
    } catch (const CLI::CallForVersion& e) {
        app.exit(e, context.out, context.err);
        return {};
    } catch (const CLI::ParseError& e) {
        // An unknown word first: a missing argument after it may be its fault.
        if (verb && !verb->command->remaining().empty()) return extra_word(*verb->command, verb->command->remaining().front());
        return refusal(e, verb ? verb->command : nullptr);
    }
    if (!verb) return usage_error("no command given ('panelhost help' lists the commands)");
    if (const auto extra = verb->command->remaining(); !extra.empty()) return extra_word(*verb->command, extra.front());
    if (auto r = empty_paths(*verb->command); !r) return std::unexpected(r.error());
    return verb->run();
}

}  // namespace panelhost::cli
