#pragma once
// The application icon rendered at 64 px from data/icons/com.talvira.desktop.svg, embedded at
// build time for a program that runs without its icon installed.
#include <string_view>

namespace talvira {

// The embedding adds one line break after the file; a PNG ends with its IEND chunk, whose
// last byte is never a line break, so dropping it gives the file back exactly.
std::string_view app_icon_png();

inline std::string_view app_icon_file() {
  std::string_view data = app_icon_png();
  if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  return data;
}

}  // namespace talvira
