// What the validator's test files share: the fixtures, running the
// validator for its report value, looking results up in it, scratch folders.
#pragma once

#include "validate/report/format.h"
#include "validate/suite.h"
#include "validate/validator.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace validate_test {

namespace fs = std::filesystem;
namespace v = panelhost::validate;

inline fs::path fixture(const std::string& name) { return fs::path(FIXTURE_DIR) / (name + ".gau"); }
inline fs::path shipped(const std::string& name) { return fs::path(DIST_DIR) / (name + ".gau"); }

inline v::Options options(const fs::path& module, int level = v::kMaxLevel, std::uint64_t seed = 1234) {
    return v::Options{.modules = {module}, .level = level, .seed = seed};
}

// The report of a run the validator must be able to make.
inline v::Report validate(const v::Options& o) {
    auto report = v::run(o);
    if (!report) throw std::runtime_error("the validator could not run: " + report.error().message);
    return std::move(*report);
}

// The first pass of the first module.
inline const v::PassReport& first_pass(const v::Report& r) { return r.modules.at(0).passes.at(0); }

inline const v::TestResult& result(const v::PassReport& pass, const std::string& id) {
    for (const v::TestResult& t : pass.tests)
        if (t.id == id) return t;
    throw std::runtime_error("no result for " + id);
}

inline std::vector<std::string> ids(const v::PassReport& pass) {
    std::vector<std::string> out;
    for (const v::TestResult& t : pass.tests) out.push_back(t.id);
    return out;
}

inline std::vector<std::string> ids_with(const v::PassReport& pass, v::Status status) {
    std::vector<std::string> out;
    for (const v::TestResult& t : pass.tests)
        if (t.status == status) out.push_back(t.id);
    return out;
}

inline std::vector<std::string> messages(const v::TestResult& t) {
    std::vector<std::string> out;
    for (const v::Finding& f : t.findings) out.push_back(f.message);
    return out;
}

// The ids of the whole suite, in running order, that satisfy `keep`.
template <class Keep> std::vector<std::string> suite_ids(Keep keep) {
    std::vector<std::string> out;
    for (const v::TestCase& t : v::all_tests())
        if (keep(t)) out.push_back(t.id);
    return out;
}

inline std::string text_of(const v::Report& r) {
    std::ostringstream out;
    v::print_text(r, out);
    return out.str();
}

// A temporary folder removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "validate-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace validate_test
