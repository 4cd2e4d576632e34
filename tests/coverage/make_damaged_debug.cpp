// make_damaged_debug DEBUG_COPY OUT_DIR
//
// Writes each damaged copy of a built debug copy (support/damaged_debug.h)
// as OUT_DIR/<case>.debug, at build time: the coverage tests' fixtures. A
// file whose bytes are already right is left alone.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/damaged_debug.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_damaged_debug DEBUG_COPY OUT_DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path out = argv[2];
        std::filesystem::create_directories(out);
        for (const auto& copy : damaged_debug::damaged_copies(pe_bytes::read_file(argv[1]))) {
            const auto path = out / (copy.name + ".debug");
            std::error_code ec;
            if (std::filesystem::exists(path, ec) && pe_bytes::read_file(path) == copy.bytes) continue;
            pe_bytes::write_file(path, copy.bytes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_damaged_debug: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
