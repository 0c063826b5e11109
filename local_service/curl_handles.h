#pragma once
// What the service's two libcurl clients (the transcription server engine and the model
// download) share: owners for curl's handles, and an address read into its scheme and host.
// Include only from .cpp files that use libcurl themselves.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/url_encoding.h"

namespace local_service {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

struct Address {
  std::string scheme;  // as curl reads it: lower case
  std::string host;
  bool loopback = false;  // the host is this computer: no proxy, and plain HTTP stays here
};

// The scheme and host of an absolute URL; nothing when curl cannot read one, or it names no
// scheme or host.
inline std::optional<Address> read_address(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || text.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0);
  const std::unique_ptr<char, PartDeleter> scheme(raw);
  raw = nullptr;
  curl_url_get(url.get(), CURLUPART_HOST, &raw, 0);
  const std::unique_ptr<char, PartDeleter> host(raw);
  if (!scheme || !host) return std::nullopt;
  return Address{scheme.get(), host.get(), talvira::names_this_computer(host.get())};
}

}  // namespace local_service
