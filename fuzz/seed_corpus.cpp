// fuzz_seeds OUT_DIR FILE...
//
// Writes the seed corpus of every fuzz target from real files: each module or
// fixture DLL whole (pe_image), its resource section with the RVA in front
// (pe_resources), its version resource (pe_version) and its bitmap resources
// (dib); each .bmp file without its 14-byte file header (dib); each debug
// copy (.debug) whole and damaged (debug_info), and what the DWARF reader
// hands back for it (debug_info_wire); each timeline (.csv) and actions file
// (.actions) whole (timeline, actions).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "debuginfo/debug_info.h"
#include "debuginfo/wire.h"
#include "pe/headers.h"
#include "pe/image.h"
#include "pe/reader.h"
#include "support/damaged_debug.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_seed(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The resource directory's RVA and the memory-image bytes from there to the
// end of the section that holds it.
void write_resource_seed(const fs::path& out, const std::string& name, const panelhost::pe::Image& image) {
    using namespace panelhost::pe::detail;
    const auto headers = parse_headers(Reader(image.file(), "file"));
    if (!headers) return;
    const DataDirectory dir = headers->directories[kResourceDirectory];
    if (!dir.present()) return;
    const Bytes memory = image.memory_image();
    for (const auto& s : image.sections()) {
        const std::uint64_t end = std::uint64_t{s.rva} + mapped_size(s);
        if (dir.rva < s.rva || dir.rva >= end || end > memory.size()) continue;
        Bytes seed(4);
        for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(dir.rva >> (8 * i));
        seed.insert(seed.end(), memory.begin() + dir.rva, memory.begin() + static_cast<std::ptrdiff_t>(end));
        write_seed(out / "pe_resources", name, seed);
    }
}

// A debug copy: itself and its damaged copies (the coverage tests' own,
// support/damaged_debug.h) for debug_info, and what the reader's child
// hands back for it for debug_info_wire.
void write_debug_seeds(const fs::path& out, const std::string& name, const Bytes& bytes) {
    write_seed(out / "debug_info", name, bytes);
    try {
        for (const auto& copy : damaged_debug::damaged_copies(bytes, true))
            write_seed(out / "debug_info", name + "." + copy.name, copy.bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seeds: %s: no damaged copies (%s)\n", name.c_str(), e.what());
    }
    auto image = panelhost::pe::Image::parse(Bytes(bytes));
    if (!image) return;
    std::vector<panelhost::debuginfo::CodeRange> code;
    for (const auto& s : image->sections())
        if (s.executable()) code.push_back({s.rva, s.rva + std::min(s.virtual_size, s.raw_size)});
    const int fd = ::memfd_create("seed", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
    const std::string message =
        panelhost::debuginfo::encode(panelhost::debuginfo::read_debug_info(fd, image->image_base(), code));
    ::close(fd);
    write_seed(out / "debug_info_wire", name, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR FILE...\n");
        return 2;
    }
    const fs::path out = argv[1];
    int written = 0;
    for (int i = 2; i < argc; ++i) {
        const fs::path path = argv[i];
        // Folder and file name: two fixtures may share a file name.
        const std::string name = path.parent_path().filename().string() + "." + path.filename().string();
        Bytes bytes = read_file(path);
        if (path.extension() == ".debug") {
            write_debug_seeds(out, name, bytes);
            ++written;
            continue;
        }
        // A flight: its timeline or its actions, whole.
        if (path.extension() == ".csv" || path.extension() == ".actions") {
            write_seed(out / (path.extension() == ".csv" ? "timeline" : "actions"), name, bytes);
            ++written;
            continue;
        }
        if (bytes.size() > 14 && bytes[0] == 'B' && bytes[1] == 'M') {
            write_seed(out / "dib", name, std::span(bytes).subspan(14));
            ++written;
            continue;
        }
        write_seed(out / "pe_image", name, bytes);
        write_seed(out / "output", name, bytes);
        ++written;
        auto image = panelhost::pe::Image::parse(std::move(bytes));
        if (!image) {
            std::fprintf(stderr, "fuzz_seeds: %s: %s\n", argv[i], image.error().message.c_str());
            continue;
        }
        write_resource_seed(out, name, *image);
        for (const auto& r : image->resources()) {
            if (r.type.number == panelhost::pe::kResourceVersion) {
                write_seed(out / "pe_version", name, r.bytes);
            } else if (r.type.number == panelhost::pe::kResourceBitmap && r.id.number) {
                write_seed(out / "dib", name + "." + std::to_string(*r.id.number), r.bytes);
            }
        }
    }
    // gdb_packets: what gdb sends in a session, framed as it sends it.
    const char* sessions[][24] = {
        {"+", "qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386", "QStartNoAckMode", "?",
         "qXfer:features:read:target.xml:0,ffb", "qXfer:libraries:read::0,ffb", "qAttached", "qC", "Hg0", "g",
         "p8", "P0=efbeadde", "m401000,40", "M401000,4:01020304", "X401004,3:}]}\x03*", "Z0,401010,1",
         "Z2,401020,4", "vCont?", "vCont;c", "z0,401010,1", "vCont;s:1;c", "qXfer:libraries:read::8,10", "D",
         nullptr},
        {"mffffffff,10", "Z4,fffffffe,2", "C0b;401000", "S05", "Gzz", "qXfer:features:read:target.xml:ffff,1",
         "vKill;1", "g", nullptr},
        // Host I/O: the listed file opened, read, looked at and closed; a
        // name nobody listed; a descriptor never opened.
        {"vFile:setfs:0", "vFile:open:6a7573742070726f62696e67,0,1c0",
         "vFile:open:2f6d2f613c24232a7d0126ff2e6761752e6465627567,0,0", "vFile:fstat:1", "vFile:pread:1,fff,0",
         "vFile:pread:1,4,7", "vFile:pread:1,4,ffffffffffffffff", "vFile:close:1", "vFile:close:1",
         "vFile:open:2f6574632f706173737764,0,0", "vFile:open:2f6d,241,1ff", "vFile:pread:7,1,0", nullptr},
    };
    int n = 0;
    for (const auto& session : sessions) {
        std::string stream;
        for (const char* const* packet = session; *packet; ++packet) {
            std::string payload = *packet;
            unsigned sum = 0;
            for (unsigned char c : payload) sum += c;
            char checksum[3];
            std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xff);
            stream += "$" + payload + "#" + checksum;
        }
        write_seed(out / "gdb_packets", "session" + std::to_string(++n),
                   std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    }
    std::printf("fuzz_seeds: %d files into %s\n", written, out.c_str());
    return 0;
}
