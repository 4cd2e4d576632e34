#include "panelfile/toml_nesting.h"

#include <vector>

namespace panelhost::panelfile {

namespace {

class Scanner {
public:
    Scanner(std::string_view text, int limit) : s_(text), limit_(limit) {}

    std::optional<int> run() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
                if (open_.empty()) state_ = State::line_start;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
                continue;
            }
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                continue;
            }
            if (!step(c)) return line_;
        }
        return std::nullopt;
    }

private:
    enum class State { line_start, key, value, after_value };
    struct Open {
        char kind;   // '[' array, '{' inline table
        int depth;
    };

    // One token at i_; false once the nesting goes beyond the limit.
    bool step(char c) {
        switch (state_) {
        case State::line_start:
            if (c == '[') return header();
            begin_key(table_depth_);
            return true;
        case State::key:
            if (c == '"' || c == '\'') {
                skip_string();
            } else if (c == '.') {
                ++i_;
                if (key_context_ + ++key_parts_ > limit_) return false;
            } else if (c == '=') {
                ++i_;
                state_ = State::value;
                value_context_ = key_context_ + key_parts_;
            } else {
                ++i_;
            }
            return true;
        case State::value:
            if (c == '"' || c == '\'') {
                skip_string();
                state_ = State::after_value;
                return true;
            }
            if (c == '[' || c == '{') {
                ++i_;
                const int depth = value_context_ + 1;
                if (depth > limit_) return false;
                open_.push_back({c, depth});
                if (c == '[') value_context_ = depth;
                else begin_key(depth);
                return true;
            }
            if (c == ']' || c == '}' || c == ',') return after_value(c);
            ++i_;   // a number, a date, true or false
            return true;
        case State::after_value:
            return after_value(c);
        }
        return true;
    }

    bool after_value(char c) {
        ++i_;
        if (c == ']' || c == '}') {
            if (!open_.empty()) open_.pop_back();
            state_ = State::after_value;
        } else if (c == ',' && !open_.empty()) {
            if (open_.back().kind == '[') {
                state_ = State::value;
                value_context_ = open_.back().depth;
            } else {
                begin_key(open_.back().depth);
            }
        }
        return true;
    }

    void begin_key(int context) {
        state_ = State::key;
        key_context_ = context;
        key_parts_ = 1;
    }

    // [a.b.c] or [[a.b]]: the tables that follow sit that deep.
    bool header() {
        const bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        int parts = 1 + (array ? 1 : 0);
        if (parts > limit_) return false;
        while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') {
            if (s_[i_] == '"' || s_[i_] == '\'') {
                skip_string();
                continue;
            }
            if (s_[i_] == '.' && ++parts > limit_) return false;
            ++i_;
        }
        table_depth_ = parts;
        while (i_ < s_.size() && s_[i_] == ']') ++i_;
        state_ = State::after_value;
        return true;
    }

    // A basic or literal string, one-line or multi-line, from its opening
    // quote to just past its end (or the end of the text).
    void skip_string() {
        const char q = s_[i_];
        const bool multi = s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
        i_ += multi ? 3 : 1;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                if (!multi) return;   // unterminated: the parser says so
                ++line_;
            }
            if (c == '\\' && q == '"') {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++line_;
                i_ += 2;
                continue;
            }
            if (c == q && (!multi || s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''"))) {
                i_ += multi ? 3 : 1;
                while (multi && i_ < s_.size() && s_[i_] == q) ++i_;   // quotes just before the closing ones
                return;
            }
            ++i_;
        }
    }

    std::string_view s_;
    int limit_;
    std::size_t i_ = 0;
    int line_ = 1;
    State state_ = State::line_start;
    int table_depth_ = 0;
    int key_context_ = 0, key_parts_ = 0, value_context_ = 0;
    std::vector<Open> open_;
};

}  // namespace

std::optional<int> line_nested_beyond(std::string_view text, int limit) { return Scanner(text, limit).run(); }

}  // namespace panelhost::panelfile
