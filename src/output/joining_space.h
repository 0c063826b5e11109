#pragma once
// Where one dictation continues the text the previous one typed into the same place, the
// two must not run together ("those young man" then "Paddy married…" typed as
// "those young manPaddy married…"): the new words start with a space where the language
// puts one between them.
#include <string_view>

namespace talvira {

// Whether `next` (UTF-8) is typed with a space in front of it right after `before`, the end
// of what was last typed at the same place. No space:
// - when either side already has white space there, or `before` ended a line;
// - before a mark that closes: , . ; : ! ? … % and closing brackets and quotes;
// - after a mark that opens: opening brackets and quotes, ¿ ¡;
// - in scripts written without spaces (Chinese, Japanese, with their full-width marks):
//   when `before` ends in such a character or `next` starts with one;
// - when either side is empty or not well-formed UTF-8 there.
// A straight quote (" or ') is taken as closing at the end of `before` and as opening at
// the start of `next`, which is how a dictation's sentences use it most.
bool needs_joining_space(std::string_view before, std::string_view next);

}  // namespace talvira
