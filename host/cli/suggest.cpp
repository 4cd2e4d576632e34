#include "cli/suggest.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"

namespace panelhost::cli {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and transpositions of neighbours, each one edit; letter case ignored.
std::size_t edits(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// The word without the dashes of an option: "--library-dir" -> "library-dir".
std::string_view bare(std::string_view word) {
    while (!word.empty() && word.front() == '-') word.remove_prefix(1);
    return word;
}

bool begins(std::string_view word, std::string_view prefix) {
    if (prefix.size() > word.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(word[i]) != lower(prefix[i])) return false;
    return true;
}

}  // namespace

std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& candidates) {
    // Words this long are what a person types; anything longer is no slip.
    constexpr std::size_t kLongest = 64;
    const std::string_view word = bare(typed);
    if (word.empty() || word.size() > kLongest) return std::nullopt;

    std::vector<const std::string*> begun;
    for (const auto& c : candidates)
        if (word.size() >= 2 && begins(bare(c), word)) begun.push_back(&c);
    if (begun.size() == 1) return *begun.front();

    // A slip: at most one edit in a short word, two in a longer one, and
    // never as many as the word has letters.
    const std::size_t allowed = std::min<std::size_t>(word.size() <= 4 ? 1 : 2, word.size() - 1);
    const std::string* best = nullptr;
    std::size_t best_edits = std::numeric_limits<std::size_t>::max();
    for (const auto& c : candidates) {
        const std::size_t e = edits(word, bare(c));
        if (e < best_edits) {
            best = &c;
            best_edits = e;
        }
    }
    if (!best || best_edits > allowed) return std::nullopt;
    return *best;
}

std::string did_you_mean(std::string_view typed, const std::vector<std::string>& candidates) {
    auto c = closest(typed, candidates);
    return c ? "; did you mean '" + *c + "'?" : std::string();
}

}  // namespace panelhost::cli
