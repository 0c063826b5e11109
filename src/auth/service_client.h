#pragma once
// How every answer of the service becomes a JSON value or one sentence for the user.
#include <string>

#include "spine/app.h"
#include "core/http_client.h"

namespace talvira {

inline constexpr std::size_t kServiceBodyLimit = 128000;

inline constexpr const char* kCouldNotReach = "Could not reach Talvira. Check your connection.";

// In order: a body that could not be read, one over 128,000 bytes, one that is not JSON,
// then the value of a 2xx answer, else the service's "error_description" or "error" text.
Result<json> read_service_json(const HttpResponse& response);

// `api_base_url` followed by `path` (which starts with "/desktop").
std::string service_url(App& app, std::string_view path);

// The "resource" of every token request.
std::string token_resource(App& app);

}  // namespace talvira
