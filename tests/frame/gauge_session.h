// A gauge module running in panelhost, with its trace kept, for the frame
// and gauge suites. The trace is reduced to the events that show what the
// module does to the outside world, one short line each:
//   "load GaugeSound", "load GaugeSound failed"      LoadLibraryA
//   "find GaugeSound", "find GaugeSound none"        GetModuleHandleA
//   "resolve TerminateSounds", "... none"            GetProcAddress
//   "free"                                           FreeLibrary
//   "attach", "detach"                               the sound library's entry point
//                                                    (other libraries: "attach <name>")
//   "TerminateSounds called"                         a watched sound entry reached
//   "lookup 566"                                     panel service 40
//   "error: ...", "fault: ..."                       anything going wrong
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "modules.h"
#include "panel/host.h"
#include "trace/trace.h"

namespace frame_test {

using panelhost::panel::GaugeInstance;
using panelhost::panel::GaugeModule;
using panelhost::panel::Host;

// Which "GaugeSound" the library folder holds.
enum class Sound { present, no_terminate, absent };

inline std::filesystem::path library_dir(Sound sound) {
    const std::filesystem::path fixtures(FIXTURE_DIR);
    switch (sound) {
    case Sound::present: return fixtures / "gauge_sound";
    case Sound::no_terminate: return fixtures / "gauge_sound_noterm";
    case Sound::absent: break;
    }
    // A folder that holds no library at all.
    auto empty = std::filesystem::temp_directory_path() / "frame-tests-no-sound";
    std::filesystem::create_directories(empty);
    return empty;
}

inline const char* kSoundLibrary = "GaugeSound";

class Session {
public:
    // Loads the module, writes ImportTable, calls ModuleInit and registers
    // `instances` instances of its gauge. Fails the test on any error.
    static std::unique_ptr<Session> open(const std::filesystem::path& module, Sound sound, int instances = 1,
                                         panelhost::panel::HostOptions options = {}) {
        auto s = std::unique_ptr<Session>(new Session());
        options.library_dir = library_dir(sound);
        auto host = Host::create(options);
        if (!host) {
            ADD_FAILURE() << host.error().message;
            return nullptr;
        }
        s->host = std::move(*host);
        s->host->trace().attach(&s->sink);
        for (const char* entry : {"GaugePlaySound", "GaugeStopSound", "TerminateSounds"})
            s->host->watch_export(kSoundLibrary, entry);
        auto m = s->host->load_module(module);
        if (!m) {
            ADD_FAILURE() << m.error().message;
            return nullptr;
        }
        s->module = *m;
        if (!s->ok(s->host->write_import_table(*s->module)) || !s->ok(s->host->module_init(*s->module))) return nullptr;
        for (int i = 0; i < instances; ++i) {
            auto g = s->host->add_instance(*s->module);
            if (!g) {
                ADD_FAILURE() << g.error().message;
                return nullptr;
            }
            s->gauges.push_back(*g);
        }
        s->sink.records.clear();
        return s;
    }

    GaugeInstance& gauge(int i = 0) { return *gauges.at(static_cast<std::size_t>(i)); }

    bool ok(const panelhost::Result<void>& r) {
        if (r) return true;
        ADD_FAILURE() << r.error().message;
        return false;
    }
    void send(std::uint32_t code, int instance = 0) { ok(host->send(gauge(instance), code)); }
    void cycle(int instance = 0) { ok(host->update_cycle(gauge(instance))); }

    // The reduced trace since the last call (or since open()).
    std::vector<std::string> take_events();

    std::uint32_t sound_refs() const { return host->modules().ref_count(kSoundLibrary); }
    std::uint32_t export_address(std::string_view name) const { return host->export_address(*module, name); }
    std::uint32_t read_u32(std::uint32_t address) const {
        auto v = host->read_u32(address);
        if (!v) ADD_FAILURE() << v.error().message;
        return v ? *v : 0;
    }
    // The module's whole image, to show that a call changed nothing.
    std::vector<std::uint8_t> image_bytes() const {
        std::vector<std::uint8_t> bytes(module->module().size);
        auto r = host->machine().read(module->handle(), bytes);
        if (!r) ADD_FAILURE() << r.error().message;
        return bytes;
    }

    std::unique_ptr<Host> host;
    panelhost::trace::MemorySink sink;
    GaugeModule* module = nullptr;
    std::vector<GaugeInstance*> gauges;

private:
    Session() = default;
};

inline std::vector<std::string> Session::take_events() {
    namespace trace = panelhost::trace;
    std::vector<std::string> out;
    for (const trace::Record& record : sink.records) {
        if (const auto* e = std::get_if<trace::Syscall>(&record.event)) {
            const std::string arg = e->name      ? e->name->bytes
                                    : e->ordinal ? "#" + std::to_string(*e->ordinal)
                                    : e->pointer ? panelhost::hex(e->pointer->value, 8)
                                                 : std::string();
            const auto* result = std::get_if<trace::Address>(&e->result);
            const bool none = result && result->value == 0;
            switch (e->call) {
            case trace::SystemCall::load_library: out.push_back("load " + arg + (none ? " failed" : "")); break;
            case trace::SystemCall::get_module_handle: out.push_back("find " + arg + (none ? " none" : "")); break;
            case trace::SystemCall::get_proc_address: out.push_back("resolve " + arg + (none ? " none" : "")); break;
            case trace::SystemCall::free_library: out.push_back("free"); break;
            }
        } else if (const auto* lib = std::get_if<trace::Library>(&record.event)) {
            if (lib->action != trace::LibraryAction::attach && lib->action != trace::LibraryAction::detach) continue;
            const std::string action(trace::to_string(lib->action));
            out.push_back(lib->name.bytes == "GaugeSound.dll" ? action : action + " " + lib->name.bytes);
        } else if (const auto* entry = std::get_if<trace::Entry>(&record.event)) {
            out.push_back(entry->name.bytes + " called");
        } else if (const auto* look_up = std::get_if<trace::PanelService>(&record.event)) {
            out.push_back("lookup " + std::to_string(look_up->token));
        } else if (const auto* refused = std::get_if<trace::CallRefused>(&record.event);
                   refused && refused->call == trace::SystemCall::load_library) {
            continue;   // the syscall line above says it
        } else if (const trace::Category c = trace::category(record.event);
                   c == trace::Category::error || c == trace::Category::fault) {
            out.push_back(std::string(trace::event_name(record.event)) + ": " + trace::to_json(record).dump());
        }
    }
    sink.records.clear();
    return out;
}

}  // namespace frame_test
