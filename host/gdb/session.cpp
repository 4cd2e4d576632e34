#include "gdb/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "gdb/description.h"
#include "gdb/packet.h"

namespace panelhost::gdb {

namespace {

const std::string kMalformed = "E01";
const std::string kInvalid = "E02";
const std::string kGone = "E03";
const std::string kNoMemory = "E0e";

constexpr std::uint64_t kAddressSpace = std::uint64_t(1) << 32;

// A hex number: one to sixteen digits and nothing else, at most `max`.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max = 0xffffffffu) {
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | std::uint64_t(d);
    }
    if (value > max) return std::nullopt;
    return value;
}

// Pairs of hex digits as bytes.
std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// "a,b" -> {a, b}; nothing without the separator.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view s, char separator) {
    auto at = s.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{s.substr(0, at), s.substr(at + 1)};
}

// "addr,length" with both hex; the range must not leave the 32-bit space.
struct Range {
    std::uint32_t address = 0;
    std::uint64_t length = 0;
};
std::optional<Range> range(std::string_view s) {
    auto parts = split(s, ',');
    if (!parts) return std::nullopt;
    auto address = number(parts->first);
    auto length = number(parts->second, kAddressSpace);
    if (!address || !length) return std::nullopt;
    return Range{static_cast<std::uint32_t>(*address), *length};
}

// A thread id gdb may name: ours is 1; 0 is "any", -1 "all".
bool our_thread(std::string_view id) {
    if (id == "-1") return true;
    auto n = number(id);
    return n && (*n == 0 || *n == 1);
}

// The reply data of a qXfer read: 'm' and a part, or 'l' and the last part.
std::string xfer_part(const std::string& document, std::string_view offset_length) {
    auto r = range(offset_length);
    if (!r) return kMalformed;
    if (r->length == 0) return kInvalid;
    if (r->address >= document.size()) return "l";
    // Escaped data may double in size: keep the reply within one packet.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(r->length, kMaxPacket / 2));
    std::string part = document.substr(r->address, take);
    bool last = r->address + part.size() >= document.size();
    return (last ? "l" : "m") + escape_binary(part);
}

}  // namespace

Session::Reply Session::handle(std::string_view packet) {
    Reply reply;
    if (packet == "k" || packet.starts_with("vKill")) {
        forget_breakpoints();
        exited_ = true;
        reply.next = Next::killed;
        if (packet != "k") reply.payload = "OK";   // 'k' has no reply
        return reply;
    }
    std::string payload = dispatch(packet, reply);
    if (reply.next != Next::run) reply.payload = std::move(payload);
    return reply;
}

std::string Session::stopped(const Stop& stop) {
    last_ = stop;
    if (stop.why == Stop::Why::exited) {
        exited_ = true;
        points_.clear();   // nothing left to remove them from
    }
    return stop_reply();
}

std::string Session::stop_reply() const {
    switch (last_.why) {
    case Stop::Why::exited: return fmt::format("W{:02x}", last_.exit_code);
    case Stop::Why::watchpoint: {
        const char* kind = last_.watch_kind == WatchKind::write ? "watch"
                           : last_.watch_kind == WatchKind::read ? "rwatch"
                                                                 : "awatch";
        return fmt::format("T{:02x}{}:{:x};thread:1;", std::uint8_t(last_.signal), kind, last_.address);
    }
    case Stop::Why::breakpoint: {
        // Said when gdb understands it: told that the stop was a breakpoint,
        // gdb takes eip as it is. Otherwise it would look for an int3 just
        // before eip, as if the thread had run one (there is none: a
        // breakpoint here stops before its instruction, guest bytes intact).
        std::string reason;
        if (gdb_swbreak_ && points_.contains({0, last_.address, 0})) {
            reason = "swbreak:;";
        } else if (gdb_hwbreak_ && points_.contains({1, last_.address, 0})) {
            reason = "hwbreak:;";
        }
        return fmt::format("T{:02x}{}thread:1;", std::uint8_t(last_.signal), reason);
    }
    case Stop::Why::libraries: return fmt::format("T{:02x}library:;thread:1;", std::uint8_t(last_.signal));
    case Stop::Why::signal: break;
    }
    return fmt::format("T{:02x}thread:1;", std::uint8_t(last_.signal));
}

std::string Session::dispatch(std::string_view packet, Reply& reply) {
    if (packet.empty()) return "";
    char command = packet.front();
    std::string_view rest = packet.substr(1);
    switch (command) {
    case '?': return stop_reply();
    case 'q': return query(packet);
    case 'Q':
        if (packet == "QStartNoAckMode") {
            no_ack_ = true;
            return "OK";
        }
        return "";
    case 'H': {
        // Hg / Hc: the thread later commands mean. There is one.
        if (rest.empty() || (rest[0] != 'g' && rest[0] != 'c')) return "";
        return our_thread(rest.substr(1)) ? "OK" : kInvalid;
    }
    case 'T': return our_thread(rest) ? "OK" : kInvalid;
    case 'D':
        if (!rest.empty() && !rest.starts_with(';')) return kMalformed;
        forget_breakpoints();
        reply.next = Next::detached;
        return "OK";
    case 'v':
        if (packet == "vCont?") return "vCont;c;C;s;S";
        if (packet.starts_with("vCont;")) return vcont(packet.substr(6), reply);
        if (packet.starts_with("vFile:")) return host_io(packet.substr(6));
        return "";
    case 'g':
        if (!rest.empty()) return kMalformed;
        return exited_ ? kGone : read_registers();
    case 'G': return exited_ ? kGone : write_registers(rest);
    case 'p': return exited_ ? kGone : read_register(rest);
    case 'P': return exited_ ? kGone : write_register(rest);
    case 'm': return exited_ ? kGone : read_memory(rest);
    case 'M': return exited_ ? kGone : write_memory(rest, false);
    case 'X': return exited_ ? kGone : write_memory(rest, true);
    case 'Z': return exited_ ? kGone : breakpoint(rest, true);
    case 'z': return exited_ ? kGone : breakpoint(rest, false);
    case 'c':
    case 's': {
        Command how{.kind = command == 's' ? Command::Kind::step : Command::Kind::resume};
        if (!rest.empty()) {
            auto address = number(rest);
            if (!address) return kMalformed;
            how.address = static_cast<std::uint32_t>(*address);
        }
        return run(how, reply);
    }
    case 'C':
    case 'S': {
        // "Csig[;addr]": go on, passing a signal.
        Command how{.kind = command == 'S' ? Command::Kind::step : Command::Kind::resume};
        auto [sig, address] = split(rest, ';').value_or(std::pair{rest, std::string_view{}});
        auto signal = number(sig, 0xff);
        if (!signal || sig.size() != 2) return kMalformed;
        how.signal = static_cast<Signal>(*signal);
        if (rest.find(';') != std::string_view::npos) {
            auto at = number(address);
            if (!at) return kMalformed;
            how.address = static_cast<std::uint32_t>(*at);
        }
        return run(how, reply);
    }
    default: return "";
    }
}

std::string Session::query(std::string_view packet) {
    if (packet == "qSupported" || packet.starts_with("qSupported:")) {
        // What gdb offers, ';'-separated "name+" features.
        std::string_view offered = packet.size() > 11 ? packet.substr(11) : std::string_view{};
        while (!offered.empty()) {
            auto end = offered.find(';');
            std::string_view feature = offered.substr(0, end);
            if (feature == "swbreak+") gdb_swbreak_ = true;
            if (feature == "hwbreak+") gdb_hwbreak_ = true;
            offered = end == std::string_view::npos ? std::string_view{} : offered.substr(end + 1);
        }
        return fmt::format(
            "PacketSize={:x};QStartNoAckMode+;qXfer:features:read+;qXfer:libraries:read+;"
            "swbreak+;hwbreak+;vContSupported+",
            kMaxPacket);
    }
    if (packet.starts_with("qXfer:")) return xfer(packet.substr(6));
    if (packet == "qAttached" || packet.starts_with("qAttached:")) return "1";   // quit detaches
    if (packet == "qC") return "QC1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (packet == "qSymbol::") return "OK";   // no symbols to look up
    return "";   // qOffsets, qTStatus and the rest: not supported
}

std::string Session::xfer(std::string_view packet) {
    // "object:read:annex:offset,length"
    auto [object, after_object] = split(packet, ':').value_or(std::pair{packet, std::string_view{}});
    if (object != "features" && object != "libraries") return "";
    auto operation = split(after_object, ':');
    if (!operation || operation->first != "read") return "";
    auto annex = split(operation->second, ':');
    if (!annex) return kMalformed;
    if (object == "features") {
        if (annex->first != "target.xml") return kInvalid;
        return xfer_part(target_xml(), annex->second);
    }
    if (!annex->first.empty()) return kInvalid;
    if (exited_) return kGone;
    auto libraries = target_.libraries();
    return xfer_part(library_list_xml(libraries), annex->second);
}

std::string Session::run(Command command, Reply& reply) {
    if (exited_) return kGone;
    if (!libraries_told_) {
        libraries_told_ = true;
        if (!target_.libraries().empty()) {
            // The library stop comes before anything runs, and gdb resumes
            // from where the thread stands: an address this resume named
            // ("c ADDR", "S05;ADDR") is where it stands now.
            if (command.address) {
                const std::uint32_t eip = *command.address;
                const std::array<std::uint8_t, 4> bytes = {std::uint8_t(eip), std::uint8_t(eip >> 8),
                                                           std::uint8_t(eip >> 16), std::uint8_t(eip >> 24)};
                if (!target_.set_register(kEip, bytes)) return kInvalid;
            }
            last_ = Stop{.why = Stop::Why::libraries, .signal = Signal::trap};
            return stop_reply();
        }
    }
    reply.next = Next::run;
    reply.command = command;
    return "";
}

std::string Session::vcont(std::string_view actions, Reply& reply) {
    // "action[:thread];action[:thread]...": the first one naming our thread
    // (or none) decides; 'c', 'Cxx', 's' and 'Sxx' are the actions offered.
    std::optional<Command> chosen;
    while (true) {
        auto end = actions.find(';');
        std::string_view item = actions.substr(0, end);
        auto [action, thread] = split(item, ':').value_or(std::pair{item, std::string_view{}});
        bool names_thread = item.find(':') != std::string_view::npos;
        Command how;
        if (action == "c" || action == "s") {
            how.kind = action == "s" ? Command::Kind::step : Command::Kind::resume;
        } else if (action.size() == 3 && (action[0] == 'C' || action[0] == 'S')) {
            auto signal = number(action.substr(1), 0xff);
            if (!signal) return kMalformed;
            how.kind = action[0] == 'S' ? Command::Kind::step : Command::Kind::resume;
            how.signal = static_cast<Signal>(*signal);
        } else {
            return kMalformed;
        }
        if (names_thread) {
            if (thread.empty() || !(thread == "-1" || number(thread))) return kMalformed;
        }
        if (!chosen && (!names_thread || our_thread(thread))) chosen = how;
        if (end == std::string_view::npos) break;
        actions.remove_prefix(end + 1);
    }
    if (!chosen) return kInvalid;
    return run(*chosen, reply);
}

std::string Session::breakpoint(std::string_view packet, bool insert) {
    // "type,addr,kind": kind is the breakpoint's size in bytes (1 on x86) or
    // the watched length.
    auto [type_field, rest] = split(packet, ',').value_or(std::pair{packet, std::string_view{}});
    auto type = number(type_field, 9);
    auto r = range(rest);
    if (!type || type_field.size() != 1 || !r) return kMalformed;
    if (*type > 4) return "";   // not a kind this stub offers
    std::uint32_t length = 0;
    if (*type >= 2) {
        // 1 to kMaxWatchLength bytes, not past the top of the address space
        // (a length of 2^32 would pass as 0 once narrowed).
        if (r->length == 0 || r->length > kMaxWatchLength || r->address + r->length > kAddressSpace) return kInvalid;
        length = static_cast<std::uint32_t>(r->length);
    }
    auto key = std::tuple{static_cast<int>(*type), r->address, length};
    WatchKind kind = *type == 2 ? WatchKind::write : *type == 3 ? WatchKind::read : WatchKind::access;
    bool is_break = *type < 2;
    // A software and a hardware breakpoint at one address are one hook.
    auto other = std::tuple{*type == 0 ? 1 : 0, r->address, std::uint32_t{0}};
    if (insert) {
        if (points_.contains(key)) return "OK";
        if (points_.size() >= kMaxBreakpoints) return kInvalid;
        if (!(is_break && points_.contains(other))) {
            bool ok = is_break ? target_.insert_breakpoint(r->address)
                               : target_.insert_watchpoint(kind, r->address, length);
            if (!ok) return kInvalid;
        }
        points_.insert(key);
        return "OK";
    }
    if (!points_.erase(key)) return "OK";
    if (is_break) {
        if (!points_.contains(other)) target_.remove_breakpoint(r->address);
    } else {
        target_.remove_watchpoint(kind, r->address, length);
    }
    return "OK";
}

std::string Session::read_registers() {
    RegisterFile file = target_.registers();
    return hex_of(file);
}

std::string Session::write_registers(std::string_view hex) {
    auto bytes = bytes_of(hex);
    if (!bytes || bytes->size() != kRegisterBytes) return kMalformed;
    bool ok = true;
    for (int regno = 0; regno < kRegisterCount; ++regno) {
        auto value = std::span<const std::uint8_t>(*bytes).subspan(register_offset(regno), register_size(regno));
        ok = target_.set_register(regno, value) && ok;
    }
    return ok ? "OK" : kInvalid;
}

std::string Session::read_register(std::string_view field) {
    auto regno = number(field);
    if (!regno) return kMalformed;
    if (*regno >= kRegisterCount) return kInvalid;
    RegisterFile file = target_.registers();
    int n = static_cast<int>(*regno);
    return hex_of(std::span<const std::uint8_t>(file).subspan(register_offset(n), register_size(n)));
}

std::string Session::write_register(std::string_view field) {
    auto parts = split(field, '=');
    if (!parts) return kMalformed;
    auto regno = number(parts->first);
    auto value = bytes_of(parts->second);
    if (!regno || !value) return kMalformed;
    if (*regno >= kRegisterCount) return kInvalid;
    int n = static_cast<int>(*regno);
    if (value->size() != register_size(n)) return kMalformed;
    return target_.set_register(n, *value) ? "OK" : kInvalid;
}

std::string Session::read_memory(std::string_view field) {
    auto r = range(field);
    if (!r) return kMalformed;
    if (r->length == 0) return kInvalid;
    // At most what one reply holds, and nothing past the top of the space:
    // gdb takes a short read and asks again for the rest.
    std::uint64_t length = std::min<std::uint64_t>({r->length, kMaxPacket / 2, kAddressSpace - r->address});
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    std::size_t got = target_.read_memory(r->address, out);
    if (got == 0) return kNoMemory;
    out.resize(std::min(got, out.size()));
    return hex_of(out);
}

std::string Session::write_memory(std::string_view field, bool binary) {
    auto parts = split(field, ':');
    if (!parts) return kMalformed;
    auto r = range(parts->first);
    if (!r) return kMalformed;
    std::vector<std::uint8_t> data;
    if (binary) {
        auto raw = unescape_binary(parts->second);
        if (!raw) return kMalformed;
        data.assign(raw->begin(), raw->end());
    } else {
        auto decoded = bytes_of(parts->second);
        if (!decoded) return kMalformed;
        data = std::move(*decoded);
    }
    if (data.size() != r->length) return kMalformed;
    if (data.empty()) return "OK";   // gdb's probe for 'X'
    if (r->address + r->length > kAddressSpace) return kInvalid;
    return target_.write_memory(r->address, data) == data.size() ? "OK" : kNoMemory;
}

// Host I/O: "open:name,flags,mode", "pread:fd,count,offset", "fstat:fd",
// "close:fd" (numbers in hex, the name hex-encoded). The reply is "F" and
// the result, with the data after a ';'; a failure is "F-1," and an errno
// as the protocol numbers them.
std::string Session::host_io(std::string_view request) {
    constexpr std::string_view kNoEntry = "F-1,2", kBadFile = "F-1,9", kNoAccess = "F-1,d", kInvalidArg = "F-1,16",
                               kTooManyOpen = "F-1,18";
    auto [operation, args] = split(request, ':').value_or(std::pair{request, std::string_view{}});
    std::vector<std::string_view> fields;
    while (!args.empty() || fields.empty()) {
        const auto comma = args.find(',');
        fields.push_back(args.substr(0, comma));
        if (comma == std::string_view::npos) break;
        args.remove_prefix(comma + 1);
    }
    auto open_file = [&](std::string_view field) -> const std::vector<std::uint8_t>* {
        auto fd = number(field);
        if (!fd) return nullptr;
        auto it = files_.find(static_cast<std::uint32_t>(*fd));
        return it == files_.end() ? nullptr : it->second.get();
    };
    if (operation == "open") {
        if (fields.size() != 3) return std::string(kInvalidArg);
        auto name = bytes_of(fields[0]);
        auto flags = number(fields[1]);
        if (!name || !flags || !number(fields[2])) return std::string(kInvalidArg);
        if (*flags != 0) return std::string(kNoAccess);   // read-only: O_RDONLY and nothing else
        if (files_.size() >= kMaxOpenFiles) return std::string(kTooManyOpen);
        auto bytes = target_.file(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
        if (!bytes) return std::string(kNoEntry);
        const std::uint32_t fd = next_file_++;
        files_.emplace(fd, std::move(bytes));
        return fmt::format("F{:x}", fd);
    }
    if (operation == "pread") {
        if (fields.size() != 3) return std::string(kInvalidArg);
        const auto* file = open_file(fields[0]);
        auto count = number(fields[1], std::numeric_limits<std::uint64_t>::max());
        auto offset = number(fields[2], std::numeric_limits<std::uint64_t>::max());
        if (!file) return std::string(kBadFile);
        if (!count || !offset) return std::string(kInvalidArg);
        if (*offset >= file->size()) return "F0;";
        // Escaped data may double in size: the reply stays within a packet.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({*count, file->size() - *offset, (kMaxPacket - 32) / 2}));
        const auto* data = reinterpret_cast<const char*>(file->data()) + *offset;
        return fmt::format("F{:x};", n) + escape_binary(std::string_view(data, n));
    }
    if (operation == "fstat") {
        if (fields.size() != 1) return std::string(kInvalidArg);
        const auto* file = open_file(fields[0]);
        if (!file) return std::string(kBadFile);
        // The protocol's struct stat, big-endian: dev, ino, mode, nlink,
        // uid, gid, rdev (4 bytes each), size, blksize, blocks (8 each),
        // atime, mtime, ctime (4 each). A regular file, read-only.
        std::string stat;
        auto put = [&](std::uint64_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) stat += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        for (std::uint64_t v : {0u, 0u, 0100444u, 1u, 0u, 0u, 0u}) put(v, 4);
        put(file->size(), 8);
        put(4096, 8);
        put((file->size() + 511) / 512, 8);
        for (int i = 0; i < 3; ++i) put(0, 4);
        return fmt::format("F{:x};", stat.size()) + escape_binary(stat);
    }
    if (operation == "close") {
        if (fields.size() != 1) return std::string(kInvalidArg);
        auto fd = number(fields[0]);
        if (!fd || !files_.erase(static_cast<std::uint32_t>(*fd))) return std::string(kBadFile);
        return "F0";
    }
    return "";   // setfs, pwrite, unlink, readlink: not offered
}

void Session::forget_breakpoints() {
    std::set<std::uint32_t> removed;   // a software and a hardware breakpoint at one address are one
    for (const auto& [type, address, length] : points_) {
        if (type < 2) {
            if (removed.insert(address).second) target_.remove_breakpoint(address);
        } else {
            target_.remove_watchpoint(type == 2 ? WatchKind::write : type == 3 ? WatchKind::read : WatchKind::access,
                                      address, length);
        }
    }
    points_.clear();
}

}  // namespace panelhost::gdb
