#pragma once
// The pages' files as the app's page scheme serves them: the embedded bundle, unpacked on
// each request (the engine keeps what it needs).
#include <string>
#include <string_view>

namespace talvira {

// The file at `path` under the app's origin ("/index.html"): its body and type; false when
// the bundle has none (or it cannot be unpacked).
bool read_page_file(std::string_view path, std::string& body, std::string& type);

}  // namespace talvira
