/*
 * Adds the golden-picture options and carries them through the command. --threshold is kept as
 * text and parsed twice, once by its CLI11 check and again in check_golden. The option's check
 * rejects any text that parse_threshold refuses, so check_golden dereferences the parse result on
 * that basis. add_golden_files lists the golden and diff for the file-clash check, golden_usable
 * checks the golden before the run, and check_golden either writes the frame or compares it
 * afterwards.
 */
#include "cli/golden_option.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <filesystem>

#include "render/golden.h"
#include "render/png_file.h"

namespace panelhost::cli {

namespace {

// "C" or "C,N": C from 0 to 255, N a pixel count.
std::optional<render::Threshold> parse_threshold(const std::string& text) {
    // "8,100" gives channel 8 on 100 pixels. "8" leaves pixels at Threshold's default. "300",
    // "8,", " 8" and "8x" are rejected because of the range, the empty count or the leftover
    // characters.
    render::Threshold t;
    const auto comma = text.find(',');
    const std::string c = text.substr(0, comma);
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), t.channel);
    if (c.empty() || ec != std::errc() || end != c.data() + c.size() || t.channel < 0 || t.channel > 255)
        return std::nullopt;
    if (comma != std::string::npos) {
        const std::string n = text.substr(comma + 1);
        auto [nend, nec] = std::from_chars(n.data(), n.data() + n.size(), t.pixels);
        if (n.empty() || nec != std::errc() || nend != n.data() + n.size()) return std::nullopt;
    }
    return t;
}

}  // namespace

CLI::Option* add_golden_options(CLI::App& command, GoldenOptions& o) {
    auto* expect = command.add_option("--expect", o.expect,
                                      "compare the picture with this golden PNG (exit 1 when it differs)")
                       ->type_name("GOLDEN");
    auto* threshold =
        command.add_option("--threshold", o.threshold,
                           "with --expect: allow a per-channel difference of C on up to N pixels (C[,N]; default exact)")
            ->type_name("C[,N]")
            ->check([](const std::string& s) -> std::string {
                // An empty string tells CLI11 the value passed, and anything else is its error
                // message.
                return parse_threshold(s) ? std::string() : "bad threshold \"" + s + "\": expected C[,N], C from 0 to 255";
            })
            ->needs(expect);
    auto* diff = command.add_option("--diff", o.diff, "with --expect: on a mismatch, write the differences to this PNG")
                     ->type_name("FILE")
                     ->needs(expect);
    // --update writes and does not compare, so a tolerance or a diff picture has nothing to act
    // on.
    command.add_flag("--update", o.update, "with --expect: write the golden instead of comparing")
        ->needs(expect)
        ->excludes(threshold)
        ->excludes(diff);
    return expect;
}

Outcome golden_usable(const GoldenOptions& o) {
    // Only comparing needs an existing golden, and --update creates it.
    if (!o.wanted() || o.update) return {};
    std::error_code ec;
    if (!std::filesystem::exists(o.expect, ec)) return about(o.expect, ErrorKind::input, "no such golden (--update writes it)");
    return readable_input(o.expect, Input::golden);
}

void add_golden_files(const GoldenOptions& o, std::vector<files::FileUse>& uses) {
    if (!o.wanted()) return;
    if (o.update)
        uses.push_back({"--expect", o.expect, true});
    else
        uses.push_back({"the golden (--expect)", o.expect, false});
    if (!o.diff.empty()) uses.push_back({"--diff", o.diff, true});
}

Outcome check_golden(const Context& context, const GoldenOptions& o, const render::Frame& frame) {
    if (!o.wanted()) return {};
    if (o.update) {
        // With --update the frame becomes the golden, and no comparison is made.
        if (auto r = render::write_png(o.expect, frame, "golden"); !r) return about(o.expect, r.error());
        context.err << "panelhost: " << text::escape(o.expect) << ": golden written (" << frame.width << " x "
                    << frame.height << ")\n";
        return {};
    }
    // The check is repeated here, so a missing golden gets the same hint as before the run.
    if (auto r = golden_usable(o); !r) return r;
    auto golden = render::read_png(o.expect, "golden");
    if (!golden) return about(o.expect, golden.error());
    // Without --threshold the comparison is exact, {0, 0}.
    const render::Threshold threshold = o.threshold.empty() ? render::Threshold{0, 0} : *parse_threshold(o.threshold);
    const auto comparison = render::compare(frame, *golden, threshold);
    if (comparison.matches) return {};
    std::string line = "does not match the golden: " + render::describe(comparison);
    if (!o.diff.empty()) {
        // A failed diff write is only added to the message, and the error stays a mismatch (exit
        // 1).
        if (auto r = render::write_png(o.diff, render::diff_picture(frame, *golden, threshold), "diff"); !r)
            line += "; " + o.diff + ": " + r.error().message;
        else
            line += "; differences in " + o.diff;
    }
    return about(o.expect, ErrorKind::mismatch, line);
}

}  // namespace panelhost::cli
