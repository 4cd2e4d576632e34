// What panelhost reads besides the module on the command line, one table:
// the panel file and the modules and picture it names, tokens files,
// scripts, goldens. Each is a regular file of bounded size, opened without
// blocking; what a panel file names is found in its folder, and a symbolic
// link there is followed only inside it; a PNG's size is checked before a
// pixel is decoded; TOML nesting is bounded before the TOML library reads
// it. Every refusal is exit 2 with one line naming the input and the
// cause, quickly, never a crash, a hang or memory run out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

constexpr int kOk = 0, kUsage = 2;

// The lamp module that every `run` case and every panel file places; the golden beside it is used
// as a real, valid PNG, both whole and cut short.
const fs::path kLamp = fs::path(DIST_DIR) / "QV_VornGenerWng.gau";
const fs::path kLampGolden = fs::path(SOURCE_DIR) / "tests" / "goldens" / "generator_lit.png";

// Big-endian bytes of `v`, the order PNG uses: be32(0x01020304) gives the bytes 01 02 03 04.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The length field counts only `data`, while the CRC covers the type and data together, so the
// checksum stays right whatever the caller puts in either.
std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}
// A PNG that claims `width` x `height` RGBA pixels, its pixel data `raw`
// compressed.
std::string png_with(std::uint32_t width, std::uint32_t height, const std::string& raw) {
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    // compressBound gives room for the worst case; compress2 writes the actual size back into
    // `size`, and the resize then drops the unused tail.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string idat(size, '\0');
    compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    idat.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}
// A small file whose compressed rows of zeros would decode to gigabytes.
std::string png_bomb(std::uint32_t width, std::uint32_t height) {
    // 50 MiB of zeros (52428800 bytes) compresses to a small IDAT, while 20000 x 20000 rows of
    // four bytes a pixel would take 20000 * (1 + 80000) = 1600020000 bytes. The cases expect the
    // refusal to name the header's size, not anything found while inflating.
    return png_with(width, height, std::string(50u << 20, '\0'));
}
// A whole PNG of transparent pixels: each row a filter byte and its pixels.
std::string png_of(std::uint32_t width, std::uint32_t height) {
    // png_of(16384, 1) makes 65537 bytes of rows and png_of(1, 16384) makes 16384 * 5 = 81920, so
    // the edge sizes stay cheap to build.
    return png_with(width, height, std::string(std::size_t{height} * (1 + 4 * std::size_t{width}), '\0'));
}
// A whole uncompressed 24-bit BMP of black pixels (rows padded to 4 bytes).
std::string bmp_of(std::uint32_t width, std::uint32_t height) {
    const auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // Each row is rounded up to a multiple of 4 bytes: width 1 gives (3 + 3) / 4 * 4 = 4 bytes a
    // row, so 1 x 16384 needs 65536 bytes, and width 16384 gives 49152 bytes for its single row.
    const std::uint32_t pixels = (3 * width + 3) / 4 * 4 * height;
    // The pixels start right after the 14-byte file header and the 40-byte info header, so the
    // offset field is 54 and the file size is 54 plus the pixels.
    const std::string file_header = "BM" + le32(14 + 40 + pixels) + le32(0) + le32(14 + 40);
    const std::string info = le32(40) + le32(width) + le32(height) + std::string("\x01\x00\x18\x00", 4) + le32(0) +
                             le32(pixels) + std::string(16, '\0');
    return file_header + info + std::string(pixels, '\0');
}

// The scratch folder of one case, with helpers that make each kind of input in it and return its
// path as an argument string.
struct Files {
    fs::path dir;

    std::string at(const std::string& name) const { return (dir / name).string(); }
    // Parent folders are made first, so names such as "modules/x" work. The temporary stream is
    // closed at the end of the statement, so the bytes are on disk before the path is returned.
    std::string put(const std::string& name, const std::string& bytes) const {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return at(name);
    }
    // A failed mkfifo is a non-fatal expectation, so the case still runs and reports its own
    // ending as well.
    std::string fifo(const std::string& name) const {
        EXPECT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
        return at(name);
    }
    // A sparse file of `bytes`: no disk space, only its size.
    std::string sized(const std::string& name, std::uintmax_t bytes) const {
        // The empty file is made first because resize_file needs an existing file.
        put(name, "");
        fs::resize_file(dir / name, bytes);
        return at(name);
    }
    // A relative `to` such as "lit.png" resolves against the link's own folder, which keeps it
    // inside; an absolute one points wherever it names.
    std::string link(const std::string& name, const fs::path& to) const {
        fs::create_symlink(to, dir / name);
        return at(name);
    }
    // A panel file placing the lamp module (Lamp.gau beside it unless the
    // case has put something else there), with `picture` as its background.
    std::string panel(const std::string& picture = {}) const {
        // symlink_status, not status, so a link, fifo or dangling link that a case has already put
        // at Lamp.gau counts as present and is left alone; copy_file would otherwise throw on an
        // existing file.
        if (!fs::exists(fs::symlink_status(dir / "Lamp.gau"))) fs::copy_file(kLamp, dir / "Lamp.gau");
        return put("panel.cfg", "[Window00]\nsize_mm=200,200\n" + (picture.empty() ? "" : "file=" + picture + "\n") +
                                    "gauge00=Lamp!QV_VornGenerWng, 0, 0\n");
    }
    std::string tokens(const std::string& text) const { return put("tokens.toml", text); }
};

// One row of the table: `args` builds the case's files in the given folder and returns the command
// line, and `exit_code` is what panelhost must end with.
struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Files&)> args;
    int exit_code;
    std::vector<std::string> err_says;   // parts of stderr (a refusal: its one line)
};

using Args = std::vector<std::string>;

// The command line `run <lamp module>` followed by `extra`, for the cases whose input is an option
// of run.
Args run_lamp(std::vector<std::string> extra) {
    Args a = {"run", kLamp.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::string dotted_key(int parts) {
    std::string key = "[volts]\ntoken = 752\n";
    for (int i = 0; i < parts; ++i) key += i ? ".k" : "k";
    return key + " = 1\n";
}

std::vector<Case> cases() {
    return {
        // ---- the panel file's picture
        {"picture_is_a_folder",
         [](const Files& f) {
             // A folder with a picture's name, to be refused as a folder before anything tries to
             // read it.
             fs::create_directories(f.dir / "back.png");
             return Args{"panel", f.panel("back.png")};
         },
         kUsage, {"panel.cfg:3: file=back.png: it is a folder"}},
        {"picture_is_a_fifo",
         [](const Files& f) {
             f.fifo("back.png");
             return Args{"panel", f.panel("back.png")};
         },
         kUsage, {"file=back.png: it is not a regular file"}},
        {"picture_links_to_dev_zero",
         [](const Files& f) {
             // The link target is absolute and outside, so the refusal names the link and never
             // opens the device.
             f.link("back.png", "/dev/zero");
             return Args{"panel", f.panel("back.png")};
         },
         kUsage, {"file=back.png: it is a symbolic link out of the panel file's folder"}},
        {"picture_links_out_of_the_folder",
         [](const Files& f) {
             // The target is a valid PNG, so the only reason to refuse is that the link leads out
             // of the folder.
             f.link("back.png", kLampGolden);
             return Args{"panel", f.panel("back.png")};
         },
         kUsage, {"file=back.png: it is a symbolic link out of the panel file's folder"}},
        {"picture_links_inside_the_folder",
         [](const Files& f) {
             // A copy made inside the folder, with a relative link to it, must be followed and
             // accepted.
             fs::copy_file(kLampGolden, f.dir / "lit.png");
             f.link("back.png", "lit.png");
             return Args{"panel", f.panel("back.png")};
         },
         kOk, {}},
        {"picture_is_a_png_bomb",
         [](const Files& f) {
             f.put("back.png", png_bomb(20000, 20000));
             return Args{"panel", f.panel("back.png")};
         },
         kUsage, {"file=back.png: a PNG of 20000 x 20000 pixels"}},
        {"picture_over_64_mib",
         [](const Files& f) {
             // One byte over the limit: a sparse file is enough, since the size alone must be
             // refused.
             f.sized("back.bmp", (64u << 20) + 1);
             return Args{"panel", f.panel("back.bmp")};
         },
         kUsage, {"file=back.bmp: it is larger than 64 MiB"}},
        // 16384 pixels on a side is the most a picture may have, on either side.
        {"picture_bmp_16384_pixels_wide",
         [](const Files& f) {
             f.put("back.bmp", bmp_of(16384, 1));
             return Args{"panel", f.panel("back.bmp")};
         },
         kOk, {}},
        {"picture_bmp_16384_pixels_high",
         [](const Files& f) {
             f.put("back.bmp", bmp_of(1, 16384));
             return Args{"panel", f.panel("back.bmp")};
         },
         kOk, {}},
        {"picture_bmp_16385_pixels_high",
         [](const Files& f) {
             f.put("back.bmp", bmp_of(1, 16385));
             return Args{"panel", f.panel("back.bmp")};
         },
         kUsage, {"file=back.bmp: a BMP of 1 x 16385 pixels, more than panelhost reads"}},
        {"picture_is_a_bmp_too_large",
         [](const Files& f) {
             // A bitmap header claiming 16384 x 16384 in a small file.
             std::string bmp = "BM" + std::string(12, '\0');
             std::string info(40, '\0');
             info[0] = 40;
             info[4 + 1] = 0x40;   // width 16384
             info[8 + 1] = 0x40;   // height 16384
             info[12] = 1;
             info[14] = 24;
             f.put("back.bmp", bmp + info + std::string(1000, '\0'));
             return Args{"panel", f.panel("back.bmp")};
         },
         kUsage, {"file=back.bmp:"}},

        // ---- the modules a panel file names
        {"module_links_out_of_the_folder",
         [](const Files& f) {
             // An absolute link back to the dist module; panel() sees Lamp.gau already present and
             // does not copy over it.
             f.link("Lamp.gau", kLamp);
             return Args{"panel", f.panel()};
         },
         kUsage, {"gauge00: Lamp.gau: it is a symbolic link out of the panel file's folder"}},
        {"module_links_inside_the_folder",
         [](const Files& f) {
             fs::copy_file(kLamp, f.dir / "lamp-1.0.gau");
             f.link("Lamp.gau", "lamp-1.0.gau");
             return Args{"panel", f.panel()};
         },
         kOk, {}},
        {"module_is_a_fifo",
         [](const Files& f) {
             // The fifo takes Lamp.gau's place before panel() runs, so no module is copied there.
             f.fifo("Lamp.gau");
             return Args{"panel", f.panel()};
         },
         kUsage, {"gauge00: Lamp.gau: it is not a regular file"}},
        {"module_in_module_dir_links_out",
         [](const Files& f) {
             // panel() still puts a good Lamp.gau beside the panel file; the expected message
             // shows the module is taken from --module-dir, where the link leads out.
             fs::create_directories(f.dir / "modules");
             f.link("modules/Lamp.gau", kLamp);
             return Args{"panel", f.panel(), "--module-dir", f.at("modules")};
         },
         kUsage, {"gauge00: Lamp.gau: it is a symbolic link out of the module folder"}},

        // ---- goldens
        {"golden_is_a_png_bomb",
         [](const Files& f) { return run_lamp({"--expect", f.put("bomb.png", png_bomb(20000, 20000))}); }, kUsage,
         {"bomb.png: a PNG of 20000 x 20000 pixels"}},
        {"golden_16384_pixels_wide_is_compared",
         [](const Files& f) { return run_lamp({"--expect", f.put("wide.png", png_of(16384, 1))}); }, 1,
         {"the golden 16384 x 1"}},
        {"golden_16384_pixels_high_is_compared",
         [](const Files& f) { return run_lamp({"--expect", f.put("high.png", png_of(1, 16384))}); }, 1,
         {"the golden 1 x 16384"}},
        {"golden_16385_pixels_wide",
         [](const Files& f) { return run_lamp({"--expect", f.put("wide.png", png_of(16385, 1))}); }, kUsage,
         {"wide.png: a PNG of 16385 x 1 pixels, more than panelhost reads"}},
        {"golden_is_not_a_png",
         [](const Files& f) { return run_lamp({"--expect", f.put("golden.png", "GIF89a and so on")}); }, kUsage,
         {"golden.png: not a PNG file"}},
        {"golden_is_cut_short",
         [](const Files& f) {
             // The first 200 bytes of a real golden keep a valid signature and header but lose the
             // rest.
             return run_lamp({"--expect", f.put("golden.png", slurp(kLampGolden).substr(0, 200))});
         },
         kUsage, {"golden.png: damaged PNG"}},
        {"golden_is_a_fifo", [](const Files& f) { return run_lamp({"--expect", f.fifo("golden.png")}); }, kUsage,
         {"golden.png: cannot read the golden (it is not a regular file)"}},
        {"golden_is_a_folder",
         [](const Files& f) {
             fs::create_directories(f.dir / "golden.png");
             return run_lamp({"--expect", f.at("golden.png")});
         },
         kUsage, {"golden.png: cannot read the golden (it is a folder)"}},

        // ---- tokens files
        {"tokens_dotted_key_of_60000_parts",
         [](const Files& f) { return run_lamp({"--tokens", f.tokens(dotted_key(60000))}); }, kUsage,
         {"tokens.toml:3: nested deeper than 8 levels"}},
        {"tokens_dotted_key_within_the_bound",
         [](const Files& f) { return run_lamp({"--tokens", f.tokens(dotted_key(7))}); }, kUsage,
         {"tokens.toml:3: volts.k: unknown key"}},
        {"tokens_deep_table_header",
         [](const Files& f) { return run_lamp({"--tokens", f.tokens("[a.b.c.d.e.f.g.h.i.j]\n")}); }, kUsage,
         {"tokens.toml:1: nested deeper than 8 levels"}},
        {"tokens_deep_arrays",
         [](const Files& f) {
             return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nrange = " + std::string(100000, '[') +
                                                   std::string(100000, ']') + "\n")});
         },
         kUsage, {"tokens.toml:3: nested deeper than 8 levels"}},
        {"tokens_deep_inline_tables",
         [](const Files& f) {
             std::string t = "[volts]\ntoken = 752\nx = ";
             // Each turn adds one inline table and one key, 50000 of each, closed by as many
             // braces.
             for (int i = 0; i < 50000; ++i) t += "{a = ";
             return run_lamp({"--tokens", f.tokens(t + "1" + std::string(50000, '}') + "\n")});
         },
         kUsage, {"tokens.toml:3: nested deeper than 8 levels"}},
        // [volts] and `range` are two levels; each [ and { one more, and
        // each key in an inline table one more again: eight at most.
        {"tokens_arrays_at_the_bound",
         [](const Files& f) { return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nrange = [[[[[[1]]]]]]\n")}); },
         kUsage, {"tokens.toml:3: volts.range: expected [low, high]"}},
        {"tokens_arrays_one_level_beyond",
         [](const Files& f) { return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nrange = [[[[[[[1]]]]]]]\n")}); },
         kUsage, {"tokens.toml:3: nested deeper than 8 levels"}},
        {"tokens_inline_tables_at_the_bound",
         [](const Files& f) {
             // At the bound, the value is judged by its shape; wrapping it in one more bracket
             // goes beyond.
             return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nrange = [{a = {b = {c = 1}}}]\n")});
         },
         kUsage, {"tokens.toml:3: volts.range: expected [low, high]"}},
        {"tokens_inline_tables_one_level_beyond",
         [](const Files& f) {
             return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nrange = [[{a = {b = {c = 1}}}]]\n")});
         },
         kUsage, {"tokens.toml:3: nested deeper than 8 levels"}},
        {"tokens_nesting_in_strings_does_not_count",
         [](const Files& f) {
             // Brackets and dots inside a basic string, and braces inside a multi-line literal
             // string, are text, so the file must load with exit 0.
             return run_lamp({"--tokens", f.tokens("[volts]\ntoken = 752\nunit = \"" + std::string(1000, '[') +
                                                   "a.b.c.d.e.f.g.h.i\"\ndescription = '''\n{{{{{{{{{{'''\n")});
         },
         kOk, {}},
        {"tokens_is_a_fifo", [](const Files& f) { return run_lamp({"--tokens", f.fifo("tokens.toml")}); }, kUsage,
         {"tokens.toml: cannot read the tokens file (it is not a regular file)"}},
        {"tokens_is_dev_zero", [](const Files&) { return run_lamp({"--tokens", "/dev/zero"}); }, kUsage,
         {"/dev/zero: cannot read the tokens file (it is not a regular file)"}},
        {"tokens_over_1_mib",
         [](const Files& f) { return run_lamp({"--tokens", f.sized("tokens.toml", (1u << 20) + 1)}); }, kUsage,
         {"tokens.toml: cannot read the tokens file (it is larger than 1 MiB)"}},

        // ---- scripts, panel files, modules on the command line
        {"script_is_a_fifo", [](const Files& f) { return run_lamp({"--script", f.fifo("steps.txt")}); }, kUsage,
         {"steps.txt: cannot read the script (it is not a regular file)"}},
        {"script_over_1_mib",
         [](const Files& f) { return run_lamp({"--script", f.sized("steps.txt", (1u << 20) + 1)}); }, kUsage,
         {"steps.txt: cannot read the script (it is larger than 1 MiB)"}},
        {"panel_file_is_a_fifo", [](const Files& f) { return Args{"panel", f.fifo("panel.cfg")}; }, kUsage,
         {"panel.cfg: cannot read the panel file (it is not a regular file)"}},
        {"panel_file_is_dev_zero", [](const Files&) { return Args{"panel", "/dev/zero"}; }, kUsage,
         {"/dev/zero: cannot read the panel file (it is not a regular file)"}},
        {"panel_file_over_1_mib", [](const Files& f) { return Args{"panel", f.sized("panel.cfg", (1u << 20) + 1)}; },
         kUsage, {"panel.cfg: cannot read the panel file (it is larger than 1 MiB)"}},
        {"module_is_a_fifo_for_inspect", [](const Files& f) { return Args{"inspect", f.fifo("Lamp.gau")}; }, kUsage,
         {"Lamp.gau: cannot read the module (it is not a regular file)"}},
        {"module_is_a_fifo_for_validate", [](const Files& f) { return Args{"validate", f.fifo("Lamp.gau")}; },
         kUsage, {"Lamp.gau: cannot read the module (it is not a regular file)"}},
        {"module_over_64_mib", [](const Files& f) { return Args{"run", f.sized("Big.gau", (64u << 20) + 1)}; },
         kUsage, {"Big.gau: cannot read the module (it is larger than 64 MiB)"}},
        {"serve_with_a_fifo_picture",   // refused at once, not served and then stuck
         [](const Files& f) {
             f.fifo("back.png");
             return Args{"serve", f.panel("back.png"), "--port", "0"};
         },
         kUsage, {"file=back.png: it is not a regular file"}},
    };
}

// Googletest uses this to print a parameter, so a failure shows the case's name instead of the
// bytes of its std::function.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Inputs : public testing::TestWithParam<Case> {};

TEST_P(Inputs, EndAsTheTableSays) {
    const Case& c = GetParam();
    // Each case gets its own scratch folder named after it, so the cases' files never meet.
    Files files{scratch("inputs", c.name)};
    const Args args = c.args(files);
    const fs::path streams = scratch("inputs-streams", c.name);
    // A case that hangs is stopped after 30 s ("serving " if it serves).
    const Outcome r = run_panelhost(args, streams, Launch{.stop_when_out_has = "serving "});
    // If expect_ending fails fatally, the test returns here, skipping the one-line check and the
    // clean-up, so that case's files stay for a look.
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.exit_code, c.err_says));
    if (c.exit_code == kUsage) {
        // The first newline must be the last character, so a refusal is exactly one line ending in
        // a newline.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line:\n" << r.err;
    }
    fs::remove_all(files.dir);
    fs::remove_all(streams);
}

// Googletest takes each case's name as the test's name, so the names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, Inputs, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
