#include "validate/validator.h"

#include "base/strings.h"
#include "text/untrusted.h"
#include "validate/subject.h"
#include "validate/suite.h"
#include "win/library_folder.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>

namespace panelhost::validate {
namespace {

// A path as a shell reads it back.
std::string shell_word(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:=@") ==
                          std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command that runs one test again, alone but for its prerequisites,
// on the same seed and limits.
std::string reproduce_command(const Options& options, const std::filesystem::path& module, const std::string& id,
                              std::uint64_t seed) {
    std::string cmd = fmt::format("panelhost validate {} --only {} --seed {}", shell_word(module.string()), id, seed);
    if (options.library_dir) cmd += " --library-dir " + shell_word(options.library_dir->string());
    if (options.budget != emu::kDefaultBudget) cmd += fmt::format(" --budget {}", options.budget);
    if (options.timeout != kDefaultTimeout) cmd += fmt::format(" --timeout {}", options.timeout.count() / 1000.0);
    if (const auto& f = options.flight; f && id.starts_with("flight/")) {
        cmd += " --timeline " + shell_word(f->timeline_file);
        if (!f->actions_file.empty()) cmd += " --actions " + shell_word(f->actions_file);
        if (!f->tokens_file.empty()) cmd += " --tokens " + shell_word(f->tokens_file);
        if (!f->events_file.empty()) cmd += " --events " + shell_word(f->events_file);
        if (f->rate != 18.0) cmd += fmt::format(" --rate {}", f->rate);
    }
    return cmd;
}

bool matches(const std::vector<std::string>& patterns, const std::string& id) {
    for (const std::string& p : patterns)
        if (fnmatch(p.c_str(), id.c_str(), 0) == 0) return true;
    return false;
}

// Which tests run and which are reported, in suite order.
struct Plan {
    std::vector<const TestCase*> tests;   // to run: the selected ones and their prerequisites
    std::vector<bool> reported;           // per entry of `tests`: selected
    int top_level = 0;                    // highest level that runs
};

Result<Plan> make_plan(const std::vector<TestCase>& suite, const Options& options) {
    if (options.level < kMinLevel || options.level > kMaxLevel)
        return fail(ErrorKind::usage, fmt::format("--level must be {} to {}, not {}", kMinLevel, kMaxLevel, options.level));
    for (const auto* patterns : {&options.only, &options.skip})
        for (const std::string& p : *patterns) {
            bool any = false;
            for (const TestCase& t : suite) any |= fnmatch(p.c_str(), t.id.c_str(), 0) == 0;
            if (!any)
                return fail(ErrorKind::usage, fmt::format("{} {}: matches no test (--list shows them)",
                                        patterns == &options.only ? "--only" : "--skip", text::escape(p)));
        }
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < suite.size(); ++i) index[suite[i].id] = i;
    std::vector<bool> selected(suite.size()), needed(suite.size());
    bool any = false;
    for (std::size_t i = 0; i < suite.size(); ++i) {
        const TestCase& t = suite[i];
        selected[i] = needed[i] = t.level <= options.level && (options.only.empty() || matches(options.only, t.id)) &&
                                  !matches(options.skip, t.id);
        any |= selected[i];
    }
    if (!any) return fail(ErrorKind::usage, fmt::format("no test selected at level {} and below", options.level));
    // Prerequisites stand earlier in the suite: one backward sweep finds
    // every test a selected one needs, however deep.
    for (std::size_t i = suite.size(); i-- > 0;)
        if (needed[i])
            for (const std::string& p : suite[i].prerequisites) needed[index.at(p)] = true;
    Plan plan;
    for (std::size_t i = 0; i < suite.size(); ++i)
        if (needed[i]) {
            plan.tests.push_back(&suite[i]);
            plan.reported.push_back(selected[i]);
            plan.top_level = std::max(plan.top_level, suite[i].level);
        }
    return plan;
}

// Reads the file and what can be read from it without running it.
Subject prepare(const Options& options, const std::filesystem::path& module, std::uint64_t seed,
                std::vector<std::uint8_t> bytes, std::shared_ptr<const SoundLibraries> sounds,
                std::shared_ptr<debuginfo::SourceLines> sources) {
    Subject s;
    s.sounds = std::move(sounds);
    s.sources = std::move(sources);
    s.options = options;
    s.module = module;
    s.seed = seed;
    auto image = pe::Image::parse(std::move(bytes));
    if (!image) {
        s.image_error = image.error().message;
        return s;
    }
    s.image.emplace(std::move(*image));
    s.memory = std::make_unique<ImageMemory>(*s.image);
    s.gauge = read_static_gauge(*s.image, *s.memory, module.filename().string());
    return s;
}

// How a test that ran (reported or not) ended, for the tests after it.
struct Outcome {
    bool stopped = false;      // failed fatally
    std::string blocked_by;    // or was blocked by this test
    std::string reason;        // the blocking test's first error
};

// A fault that names no source line, for want of a usable debug copy, says
// why in a note of its test; the findings and the verdict stay as they are.
void note_missing_lines(PassReport& pass, const debuginfo::SourceLines& sources, const std::filesystem::path& module) {
    const auto why = sources.problem(module);
    if (!why) return;
    for (TestResult& t : pass.tests) {
        // A finding about an instruction of a module (a fault's, a stray write's) without its line.
        const bool unnamed = std::ranges::any_of(t.findings, [](const Finding& f) {
            return !f.source && ((f.fault && !f.fault->at.module.empty()) || !f.cause.empty());
        });
        if (unnamed) t.notes.push_back(*why);
    }
}

// The pass, or panelhost's own failure that ended it.
Result<PassReport> run_pass(const Plan& plan, const Options& options, const std::filesystem::path& module, std::uint64_t seed,
                    const std::vector<std::uint8_t>& bytes, std::shared_ptr<const SoundLibraries> sounds,
                    const std::shared_ptr<debuginfo::SourceLines>& sources) {
    using Clock = std::chrono::steady_clock;
    Subject subject = prepare(options, module, seed, bytes, std::move(sounds), sources);
    PassReport pass{.seed = seed};
    std::map<std::string, Outcome> outcomes;
    for (std::size_t i = 0; i < plan.tests.size(); ++i) {
        const TestCase& test = *plan.tests[i];
        TestResult r{.id = test.id, .level = test.level, .checks = test.checks};
        Outcome& outcome = outcomes[test.id];
        for (const std::string& p : test.prerequisites) {
            const Outcome& before = outcomes.at(p);
            if (!before.blocked_by.empty()) {
                outcome = {.blocked_by = before.blocked_by, .reason = before.reason};
                break;
            }
            if (before.stopped) {
                outcome = {.blocked_by = p, .reason = before.reason};
                break;
            }
        }
        if (!outcome.blocked_by.empty()) {
            r.status = Status::blocked;
            r.blocked_by = outcome.blocked_by;
            r.reason = outcome.reason;
        } else {
            Check check;
            const auto start = Clock::now();
            test.run(subject, check);
            r.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            outcome = {.stopped = check.stopped(), .reason = check.first_error()};
            r.findings = check.findings();
            r.more_findings = check.dropped();
            r.notes = check.notes();
            if (check.failed()) {
                r.status = Status::fail;
                r.reproduce = reproduce_command(options, module, test.id, seed);
            } else if (!check.skipped().empty()) {
                r.status = Status::skip;
                r.reason = check.skipped();
            } else {
                r.status = check.findings().empty() ? Status::pass : Status::warn;
            }
        }
        if (subject.host_failure) return std::unexpected(*subject.host_failure);
        if (plan.reported[i]) pass.tests.push_back(std::move(r));
    }
    pass.group_findings();
    note_missing_lines(pass, *sources, module);
    return pass;
}

// The host finds "GaugeSound" as GaugeSound.dll, in any letter case.
bool holds_sound_library(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (lower(entry.path().filename().string()) == "gaugesound.dll") return true;
    }
    return false;
}

std::uint64_t random_seed() {
    std::random_device device;
    // Small enough to type back.
    return (std::uint64_t(device()) << 16 ^ device()) % 1'000'000'000;
}

}  // namespace

std::vector<TestCase> all_tests() {
    std::vector<TestCase> tests;
    for (auto part : {file_tests, life_tests, value_tests, mouse_tests, failure_tests, fuzz_tests, endurance_tests}) {
        auto more = part();
        tests.insert(tests.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return tests;
}

std::vector<TestCase> suite_for(const Options& options) {
    std::vector<TestCase> tests = all_tests();
    if (options.flight) {
        auto more = flight_tests();
        tests.insert(tests.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return tests;
}

Result<std::vector<ListedTest>> list(const Options& options) {
    const std::vector<TestCase> suite = suite_for(options);
    auto plan = make_plan(suite, options);
    if (!plan) return std::unexpected(plan.error());
    std::vector<ListedTest> listed;
    for (std::size_t i = 0; i < plan->tests.size(); ++i)
        if (plan->reported[i]) {
            const TestCase& t = *plan->tests[i];
            listed.push_back({.id = t.id, .level = t.level, .checks = t.checks, .prerequisites = t.prerequisites});
        }
    return listed;
}

Result<Report> run(const Options& options, const std::function<void(const ModuleReport&)>& done) {
    const std::vector<TestCase> suite = suite_for(options);
    auto plan = make_plan(suite, options);
    if (!plan) return std::unexpected(plan.error());
    if (options.modules.empty()) return fail(ErrorKind::usage, "no module file given");
    if (options.repeat < 1) return fail(ErrorKind::usage, fmt::format("--repeat must be at least 1, not {}", options.repeat));
    const std::uint64_t seed = options.seed.value_or(random_seed());
    // Pass k runs with seed + k - 1, which must not wrap around.
    if (std::uint64_t(options.repeat - 1) > std::numeric_limits<std::uint64_t>::max() - seed)
        return fail(ErrorKind::usage, fmt::format("--seed {} with --repeat {} runs past the largest seed, {}", seed, options.repeat,
                                std::numeric_limits<std::uint64_t>::max()));
    if (options.library_dir) {
        if (!std::filesystem::is_directory(*options.library_dir))
            return fail(ErrorKind::usage, fmt::format("--library-dir {}: not a directory", text::escape(options.library_dir->string())));
        if (!holds_sound_library(*options.library_dir))
            return fail(ErrorKind::usage, fmt::format("--library-dir {}: holds no GaugeSound.dll", text::escape(options.library_dir->string())));
    }

    // The sound libraries the life tests load, made once for every module.
    std::shared_ptr<SoundLibraries> sounds;
    if (plan->top_level >= 2) sounds = std::make_shared<SoundLibraries>(SoundLibraries::create(options.library_dir));

    Report report;
    for (const std::filesystem::path& module : options.modules) {
        ModuleReport m{.file = module.string(), .level = options.level, .only = options.only, .skip = options.skip};
        if (auto bytes = win::read_module_file(module); !bytes) {
            m.error = bytes.error().message;
        } else {
            // The module runs from the bytes read, under its file name; its
            // debug copy lies beside the file. Read once for every pass.
            auto sources = std::make_shared<debuginfo::SourceLines>();
            sources->add_file(module);
            for (int pass = 0; pass < options.repeat; ++pass) {
                // Each pass its own seed, so that any one can be replayed alone.
                auto ran = run_pass(*plan, options, module, seed + static_cast<std::uint64_t>(pass), *bytes, sounds,
                                    sources);
                if (!ran) return std::unexpected(ran.error());
                m.passes.push_back(std::move(*ran));
            }
        }
        if (done) done(m);
        report.modules.push_back(std::move(m));
    }
    return report;
}

}  // namespace panelhost::validate
