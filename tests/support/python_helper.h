#pragma once
// A stand-in of the tests' own written in Python (a portal, a media player): started on
// Debian's interpreter, which has python3-gi, and ready once it prints "ready".
#include <sys/types.h>

#include <string>
#include <vector>

namespace talvira::testing {

// Starts support/<script> with `args` and waits up to 20 s for its "ready"; throws with a
// sentence naming `what` when it cannot be started or does not come up.
pid_t start_python_helper(const std::string& script, const std::vector<std::string>& args, const std::string& what);

// Ends the helper: woken if stopped, asked to end, killed after 2 s.
void end_helper_process(pid_t pid);

}  // namespace talvira::testing
