#pragma once
// The id of a dictation whose result the service still owes, kept in memory and in
// pending-result.json so that a crash or a lost connection leaves a recoverable trace.
#include <filesystem>
#include <optional>
#include <string>

#include "spine/app.h"

namespace talvira {

// The id in pending-result.json when it is exactly 32 hexadecimal digits; otherwise none.
std::optional<std::string> read_pending_result_id(const std::filesystem::path& folder);

// Replaces the pending id and writes or removes the file; file errors are ignored.
void set_pending_result(App& app, std::optional<std::string> id);

Task<Result<json>> recover_result(App& app);
Task<Result<json>> discard_result(App& app);

}  // namespace talvira
