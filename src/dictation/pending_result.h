#pragma once
// The id of an unfinished result, kept in pending-result.json across restarts.
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"

namespace talvira {

// The id in pending-result.json when it is exactly 32 hexadecimal digits; otherwise none.
std::optional<std::string> read_pending_result_id(const std::filesystem::path& folder);

Task<Result<json>> recover_result(App& app);
Task<Result<json>> discard_result(App& app);

}  // namespace talvira
