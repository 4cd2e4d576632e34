// "Did you mean": the known word closest to one a person mistyped (a verb,
// an option, an option's value), so that a refusal can name the fix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::cli {

// The candidate `typed` most likely meant: the only one it begins (as an
// abbreviation, at least two characters), else the nearest by edits (a
// letter added, dropped, changed, or two neighbours swapped: "rnu" is one
// edit from "run"), when it is near enough to be a typing slip; nothing
// otherwise. Letter case does not count.
std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& candidates);

// "; did you mean 'run'?" or empty, to end a refusal with.
std::string did_you_mean(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace panelhost::cli
