// What the verbs share: where output goes, what a verb returns, and the
// one way an error reaches the terminal.
//
// Each verb returns its Verdict: its exit code, or the Error that ended it.
// main() prints that error as one line and turns its kind into the exit
// code (base/exit_code.h: 0 success, 1 the module failed, 2 the command
// could not run, 3 panelhost itself failed), the same for every verb. An error that concerns a file carries it
// (Error::file) and is printed "panelhost: FILE: message".
//
// `out` and `err` are std::cout and std::cerr, under the terminal writer that
// main() installs (text/terminal.h): whatever is written to them reaches the
// terminal escaped. The messages also escape what they quote, so that a line
// feed in a name cannot split a line in two.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exit_code.h"
#include "files/identity.h"
#include "files/input.h"
#include "text/untrusted.h"

namespace CLI {
class App;
class Option;
}

namespace panelhost::cli {

struct Context {
    std::ostream& out = std::cout;
    std::ostream& err = std::cerr;

    // "panelhost: warning: ..." on stderr; the command goes on.
    void warn(const std::string& message) const;
    // What the command chose by itself (a file found beside the module),
    // said on stderr as "panelhost: ..." once the command has done its work
    // (main() says them after a verb that succeeded), or sooner when the
    // verb says them itself (serve, as it starts serving). A command that
    // fails ends with its one line alone.
    std::vector<std::string> notes;
    void note(std::string message) { notes.push_back(std::move(message)); }
    void say_notes();
    // An error as one line on stderr, for a verb that goes on after it (the
    // validator's unreadable module among others, a panel's faulted gauges).
    void print(const Error& error) const;
};

// What a verb's work ends with: nothing, or the Error that ended it.
using Outcome = Result<void>;
// What a verb ends with: its exit code (ok, or the verdict of a report it
// printed, as validate's), or the Error that ended it.
using Verdict = Result<ExitCode>;
// The verdict of an outcome: ok, or its error.
Verdict verdict(Outcome outcome);

// A verb: its command-line parser, and what runs once the line is read.
struct Verb {
    CLI::App* command = nullptr;
    std::function<Verdict()> run;
};

// "panelhost: FILE: message", or "panelhost: message" when the error names
// no file; nothing for an error already printed (reported()).
void print_error(std::ostream& err, const Error& error);

// The error, about `file` (unless it names a file of its own already).
std::unexpected<Error> about(const std::filesystem::path& file, Error error);
// An error of `kind` about `file`.
std::unexpected<Error> about(const std::filesystem::path& file, ErrorKind kind, std::string message);
// A command line that cannot work: exit 2.
std::unexpected<Error> usage_error(std::string message);
// An outcome whose lines the verb has printed already (a report on stdout,
// one line per faulted gauge): only its kind is left to count.
std::unexpected<Error> reported(ErrorKind kind);

// The files the verbs are given, by role, each with its name in messages
// ("module", "panel file", ...) and its size bound; every one is read as
// files/input.h reads inputs.
enum class Input { module, panel_file, tokens_file, script, golden, timeline, actions };
files::InputKind input_kind(Input role);

// Whether `path` is an input file of that role this process can read; if
// not, the error ("PATH: cannot read the ROLE (No such file or directory)",
// exit 2). The verbs check their input files before anything loads, so that
// a file that is missing or unreadable is told from a module that failed.
Outcome readable_input(const std::string& path, Input role);

// Whether the command's files are apart: no output is the same file as an
// input or another output; if one is, one error naming both (exit 2). The
// verbs call it before anything runs.
Outcome files_apart(const std::vector<files::FileUse>& uses);

// Whether the file is a gauge module rather than a panel file: named .gau
// (in any letter case) or beginning as every PE file does, with "MZ".
bool is_module_file(const std::string& path);

}  // namespace panelhost::cli
