// Where LoadLibraryA finds libraries: one folder, searched by bare file
// name only. Guest code names the file; it must never be able to make the
// host open anything else, so a folder hands out only regular files that
// lie in it (a symbolic link is followed only while it stays inside), of at
// most kMaxLibraryFile bytes: the rule of every file another file names
// (files/input.h), with Windows' case-insensitive names.
//
// DirectoryFolder is a folder on disk (--library-dir, or the module's own
// folder); MemoryFolder holds files made in memory (the validator's
// stand-in libraries), so that nothing is written to disk for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/input.h"

namespace panelhost::win {

// The largest library file the host reads (and the largest image it maps).
inline constexpr std::uint64_t kMaxLibraryFile = 64u << 20;

struct LibraryFile {
    std::string name;                  // as found (letter case as stored)
    std::filesystem::path path;        // on disk; empty for a file in memory
    std::vector<std::uint8_t> bytes;
};

class LibraryFolder {
public:
    virtual ~LibraryFolder() = default;
    // The file whose name equals `file` (a bare name, already checked),
    // compared case-insensitively as Windows does; an error saying why not.
    virtual Result<LibraryFile> open(std::string_view file) const = 0;
    // For messages: the folder's path, or what it is.
    virtual std::string describe() const = 0;
};

class DirectoryFolder final : public LibraryFolder {
public:
    explicit DirectoryFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Result<LibraryFile> open(std::string_view file) const override;
    std::string describe() const override { return dir_.string(); }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

class MemoryFolder final : public LibraryFolder {
public:
    explicit MemoryFolder(std::string description) : description_(std::move(description)) {}
    void add(std::string name, std::vector<std::uint8_t> bytes);
    Result<LibraryFile> open(std::string_view file) const override;
    std::string describe() const override { return description_; }

private:
    std::string description_;
    std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> files_;   // lower-case name -> (name, bytes)
};

// A module file the user named (on the command line): a regular file of at
// most kMaxLibraryFile bytes, read as every input is (files/input.h).
inline constexpr files::InputKind kModuleFile{.role = "module", .max_bytes = kMaxLibraryFile};
Result<std::vector<std::uint8_t>> read_module_file(const std::filesystem::path& path);

}  // namespace panelhost::win
