#pragma once
// The start-up benchmark's time line (bench/startup.py), the shell's one hook for it. In a
// build with automation, when TALVIRA_BENCH_MARKS names a file, each mark appends one line
// "<what> <milliseconds on the monotonic clock>"; `bench_page_ready` touches the file
// TALVIRA_BENCH_READY_FILE names once, when the main page first asks for its snapshot. In
// every other build these are empty and the compiler drops the calls.
#include <string_view>

namespace talvira {

#ifdef TALVIRA_AUTOMATION
inline constexpr bool kBenchMarks = true;
// One mark, "<what>" or "<what> <detail>".
void bench_mark(std::string_view what, std::string_view detail = {});
void bench_page_ready();
#else
inline constexpr bool kBenchMarks = false;
inline void bench_mark(std::string_view, std::string_view = {}) {}
inline void bench_page_ready() {}
#endif

}  // namespace talvira
