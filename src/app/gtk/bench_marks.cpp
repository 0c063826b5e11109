/*
 * Appends timed marks to a file and creates a ready file, both named by environment variables and
 * skipped when unset.
 */
#include "app/gtk/bench_marks.h"

#ifdef TALVIRA_AUTOMATION
#include <glib.h>

#include <cstdio>

namespace talvira {

void bench_mark(std::string_view what, std::string_view detail) {
  // Static, so the environment is read only at the first mark.
  static const char* path = g_getenv("TALVIRA_BENCH_MARKS");
  if (!path) return;
  if (FILE* file = std::fopen(path, "a")) {
    // Microseconds become milliseconds: 1234567 prints as 1234.567. The views carry their lengths
    // because they need not end in a null.
    std::fprintf(file, "%.*s%s%.*s %.3f\n", static_cast<int>(what.size()), what.data(), detail.empty() ? "" : " ",
                 static_cast<int>(detail.size()), detail.data(), static_cast<double>(g_get_monotonic_time()) / 1000.0);
    std::fclose(file);
  }
}

void bench_page_ready() {
  static bool marked = false;
  if (marked) return;
  marked = true;
  if (const char* mark = g_getenv("TALVIRA_BENCH_READY_FILE")) g_file_set_contents(mark, "", 0, nullptr);
}

}  // namespace talvira
#endif
