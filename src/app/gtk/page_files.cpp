/*
 * Finds a path in the embedded bundle and inflates its gzip data whole into memory, with an empty
 * body standing for failure.
 */
#include "app/gtk/page_files.h"

#include <zlib.h>

#include "app/gtk/embedded_pages.h"

namespace talvira {
namespace {

std::string gunzip(const EmbeddedFile& file) {
  z_stream stream{};
  // Adding 16 makes zlib expect a gzip wrapper.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  stream.next_in = const_cast<unsigned char*>(file.gzip_data);
  stream.avail_in = static_cast<uInt>(file.gzip_size);
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<unsigned char*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  // Truncated input ends the loop with Z_BUF_ERROR, so partial output is dropped.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

bool read_page_file(std::string_view path, std::string& body, std::string& type) {
  const EmbeddedFile* file = find_embedded_page(path);
  if (!file) return false;
  body = gunzip(*file);
  type = file->mime;
  // An entry that unpacks to nothing also counts as not found.
  return !body.empty();
}

}  // namespace talvira
