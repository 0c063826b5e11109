#pragma once
// The user's replacement rules, applied to every transcript before anything else sees it.
#include <string>
#include <string_view>
#include <vector>

#include "spine/settings.h"

namespace talvira {

// `text` with every rule applied once, left to right. A rule matches its `from` as whole
// words (neither preceded nor followed by a letter or digit), without regard to case
// (compared code point by code point in lower case), and the match is written exactly as
// `to` gives it. Where several rules match at one place the longest `from` wins (the first
// listed among equals); the written text is not looked at again, so rules never chain. A
// rule whose `to` is empty removes the words and one space beside them, so no double space
// is left behind. Rules with an empty `from` are ignored.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules);

}  // namespace talvira
