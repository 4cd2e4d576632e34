// The validator's tests: named, grouped by level, run in order, each after
// the tests it builds on.
//
// Levels are cumulative: `--level N` selects every test of levels 1..N;
// `--only` and `--skip` narrow the selection, and the prerequisites of a
// selected test run with it, unreported.
//   1 file        the module file and its static records
//   2 life        the module's life under the host, with the sound library
//                 present, absent and lacking entries
//   3 values      every token the gauge reads at edge values;
//     mouse       every mouse area with every action it accepts;
//     failures    every failure key switched on and off
//   4 fuzz        random token values and service orders, from the seed
//   5 endurance   repeated lives, reloads and several instances
// With a recorded flight (validate --timeline), level 3 also holds
//     flight      the flight replayed into the gauge, every check on
#pragma once

#include "validate/check.h"

#include <functional>
#include <string>
#include <vector>

namespace panelhost::validate {

struct Subject;

struct TestCase {
    int level = 1;
    std::string group;          // "file", "life", ...
    std::string id;             // unique within the suite: "<group>/<what>"
    std::string checks;         // one line: what the test checks
    // Tests that must have run first (earlier in the suite). When one of
    // them stopped on a fatal error, or was itself blocked, this test is
    // not run: it is reported blocked by the test that stopped.
    std::vector<std::string> prerequisites;
    std::function<void(Subject&, Check&)> run;
};

struct Options;

// The whole suite, in running order.
std::vector<TestCase> all_tests();
// The suite the options make: all_tests(), then the flight tests when they
// give a flight.
std::vector<TestCase> suite_for(const Options& options);

// One list per level, each in its own file.
std::vector<TestCase> file_tests();
std::vector<TestCase> life_tests();
std::vector<TestCase> value_tests();
std::vector<TestCase> mouse_tests();
std::vector<TestCase> failure_tests();
std::vector<TestCase> fuzz_tests();
std::vector<TestCase> endurance_tests();
std::vector<TestCase> flight_tests();

}  // namespace panelhost::validate
