#include "panelfile/tokens_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include <toml++/toml.h>

#include "files/input.h"
#include "base/strings.h"
#include "panel/token_store.h"
#include "panelfile/toml_nesting.h"
#include "text/untrusted.h"

namespace panelhost::panelfile {

namespace {

// Levels of nesting a tokens file may have; it needs three ([name], a key,
// the range's array).
constexpr int kMaxTomlNesting = 8;

std::string at_line(const std::string& source, const toml::source_region& where) {
    return file_line(source, static_cast<int>(where.begin.line));
}

}  // namespace

bool is_token_name(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) return false;
    for (char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

double default_step(const TokenRange& range) {
    const double width = range.high - range.low;
    if (!(width > 0) || !std::isfinite(width)) return 1.0;
    return std::pow(10.0, std::floor(std::log10(width / 100.0)));
}

Result<TokenNames> TokenNames::load(const std::filesystem::path& path) {
    auto bytes = files::read_input(path, kTokensFileInput);
    if (!bytes) return fail(ErrorKind::input, path.string() + ": " + bytes.error().message, path);
    auto names = parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path.string());
    if (!names) names.error().file = path;
    return names;
}

Result<TokenNames> TokenNames::parse(std::string_view text, const std::string& source) {
    // The parser recurses once per level: a deep file is refused first.
    if (auto line = line_nested_beyond(text, kMaxTomlNesting))
        return fail(ErrorKind::input, source + ":" + std::to_string(*line) + ": nested deeper than " +
                                          std::to_string(kMaxTomlNesting) +
                                          " levels (tables, dotted keys, arrays and inline tables)");
    toml::table doc;
    try {
        doc = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        return fail(ErrorKind::input, at_line(source, e.source()) + text::escape(e.description()));
    } catch (const std::exception& e) {
        return fail(ErrorKind::input, source + ": cannot parse the tokens file (" + text::escape(e.what()) + ")");
    }
    // In the order of the file, so that messages and listings follow it.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : doc) entries.emplace_back(&key, &node);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin.line < b.first->source().begin.line;
    });
    TokenNames names;
    for (const auto& [key_ptr, node_ptr] : entries) {
        const toml::key& key = *key_ptr;
        const toml::node& node = *node_ptr;
        const std::string name(key.str());
        const std::string here = at_line(source, key.source());
        if (!is_token_name(name))
            return fail(ErrorKind::input, here + "\"" + text::escape(name) + "\" is not a token name (a letter or _, then letters, digits, _)");
        const toml::table* t = node.as_table();
        if (!t) return fail(ErrorKind::input, here + name + ": expected a table ([" + name + "]) with token, unit, range");
        TokenInfo info;
        info.name = name;
        bool has_token = false;
        for (const auto& [field_key, value] : *t) {
            const std::string field(field_key.str());
            const std::string at = at_line(source, field_key.source()) + name + "." + text::escape(field) + ": ";
            if (field == "token") {
                const auto* n = value.as_integer();
                if (!n || n->get() < 0 || n->get() > 0xFFFFFFFFll)
                    return fail(ErrorKind::input, at + "expected an integer from 0 to 4294967295");
                info.token = static_cast<std::uint32_t>(n->get());
                has_token = true;
            } else if (field == "unit" || field == "description") {
                const auto* s = value.as_string();
                if (!s) return fail(ErrorKind::input, at + "expected a string");
                (field == "unit" ? info.unit : info.description) = s->get();
            } else if (field == "range") {
                const auto* a = value.as_array();
                const auto number = [](const toml::node* n) -> std::optional<double> {
                    if (!n) return std::nullopt;
                    if (auto i = n->as_integer()) return static_cast<double>(i->get());
                    if (auto f = n->as_floating_point()) return f->get();
                    return std::nullopt;
                };
                if (!a || a->size() != 2) return fail(ErrorKind::input, at + "expected [low, high]");
                auto low = number(a->get(0)), high = number(a->get(1));
                if (!low || !high || !std::isfinite(*low) || !std::isfinite(*high))
                    return fail(ErrorKind::input, at + "expected two finite numbers [low, high]");
                if (!(*low < *high)) return fail(ErrorKind::input, at + "low must be below high");
                info.range = TokenRange{*low, *high};
            } else if (field == "step") {
                std::optional<double> step;
                if (auto i = value.as_integer()) step = static_cast<double>(i->get());
                if (auto f = value.as_floating_point()) step = f->get();
                if (!step || !std::isfinite(*step) || !(*step > 0))
                    return fail(ErrorKind::input, at + "expected a finite number above 0");
                info.step = step;
            } else {
                return fail(ErrorKind::input, at + "unknown key (token, unit, range, step and description are known)");
            }
        }
        if (!has_token) return fail(ErrorKind::input, here + name + ": no token number (token = N)");
        if (info.step && info.range && *info.step > info.range->high - info.range->low)
            return fail(ErrorKind::input, here + name + ": step " + format_double(*info.step) + " is wider than the range");
        if (const TokenInfo* other = names.for_token(info.token))
            return fail(ErrorKind::input, here + name + ": token " + std::to_string(info.token) + " is already named " + other->name);
        names.tokens_.push_back(std::move(info));
    }
    return names;
}

Result<std::optional<std::filesystem::path>> tokens_file_beside(const std::filesystem::path& file) {
    return file_beside(file, kTokensFileName, kTokensFileInput);
}

Result<std::optional<std::filesystem::path>> file_beside(const std::filesystem::path& file, std::string_view name,
                                                         const files::InputKind& kind) {
    const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    auto entry = files::find_in_folder({.dir = dir, .what = "the folder"}, name, kind);
    const auto beside = [&](const std::string& name) {
        return file.parent_path().empty() ? name : file.parent_path().string() + "/" + name;
    };
    if (!entry) {
        // "tokens.toml: it is not a regular file", named by its path.
        const std::string& why = entry.error().message;
        return fail(ErrorKind::input, why.starts_with(name) ? beside(why) : why);
    }
    if (!*entry) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(beside((*entry)->name));
}

const TokenInfo* TokenNames::find(std::string_view name) const {
    for (const auto& t : tokens_)
        if (t.name == name) return &t;
    return nullptr;
}

const TokenInfo* TokenNames::for_token(std::uint32_t token) const {
    for (const auto& t : tokens_)
        if (t.token == token) return &t;
    return nullptr;
}

Result<std::uint32_t> TokenNames::resolve(std::string_view text) const {
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        std::uint32_t t = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t, 10);
        if (ec != std::errc() || end != text.data() + text.size())
            return fail(ErrorKind::input, "bad token \"" + std::string(text) + "\": expected a number from 0 to 4294967295 or a name");
        return t;
    }
    if (const TokenInfo* info = find(text)) return info->token;
    if (!is_token_name(text))
        return fail(ErrorKind::input, "bad token \"" + std::string(text) + "\": expected a number or a name");
    if (tokens_.empty())
        return fail(ErrorKind::input, "bad token \"" + std::string(text) + "\": not a number, and names need a tokens file (--tokens FILE)");
    std::string known;
    for (const auto& t : tokens_) known += (known.empty() ? "" : ", ") + t.name;
    return fail(ErrorKind::input, "bad token \"" + std::string(text) + "\": no such name in the tokens file (it names " + known + ")");
}

Result<std::pair<std::uint32_t, double>> TokenNames::parse_assignment(std::string_view text) const {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return fail(ErrorKind::input, "bad assignment \"" + std::string(text) + "\": expected TOKEN=VALUE, TOKEN a number or a name");
    auto token = resolve(text.substr(0, eq));
    if (!token) return std::unexpected(token.error());
    auto value = panel::parse_value(text.substr(eq + 1));
    if (!value) return fail(ErrorKind::input, value.error().message + ": expected " + std::string(panel::kAssignmentForm));
    return std::pair{*token, *value};
}

std::string TokenNames::label(std::uint32_t token, double value) const {
    const TokenInfo* info = for_token(token);
    if (!info) return std::to_string(token) + " = " + format_double(value);
    std::string s = info->name + " = " + format_double(value);
    if (!info->unit.empty() && std::isfinite(value)) s += " " + info->unit;
    return s;
}

std::string TokenNames::describe(std::uint32_t token) const {
    const TokenInfo* info = for_token(token);
    return info ? info->name + " (" + std::to_string(token) + ")" : std::to_string(token);
}

}  // namespace panelhost::panelfile
