#pragma once
// The page bundle, gzip-compressed into the binary at build time.
#include <cstddef>
#include <string_view>

namespace talvira {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/app.js", …
  std::string_view mime;
  const unsigned char* gzip_data;
  std::size_t gzip_size;
};

const EmbeddedFile* find_embedded_page(std::string_view path);

}  // namespace talvira
