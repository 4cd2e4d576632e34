// A test's own scratch folder, and a file's bytes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace support {

// A fresh, empty folder of a suite's own: TMP/<suite>-<pid>/<name>.
inline std::filesystem::path scratch(const std::string& suite, const std::string& name) {
    auto p = std::filesystem::temp_directory_path() / (suite + "-" + std::to_string(::getpid())) / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
