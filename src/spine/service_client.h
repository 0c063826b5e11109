#pragma once
// How every answer of the service becomes a JSON value or one sentence for the user.
#include <string>

#include "core/http_client.h"
#include "spine/app.h"

namespace talvira {

inline constexpr std::size_t kServiceBodyLimit = 128000;

inline constexpr const char* kCouldNotReach = "Could not reach Talvira. Check your connection.";

// The sentence for a request that got no answer: `otherwise`, unless a program other than
// the dictation service answered at a port of this computer with a certificate the app
// refused; then refused_on_port says why.
std::string unanswered_sentence(const HttpResponse& response, std::string_view otherwise = kCouldNotReach);
// A certificate refused on loopback `port`: another program holds it, or, when the app has
// no usable CA of the service, the folder it looked in is named.
std::string refused_on_port(std::uint16_t port);
std::string another_program_on_port(std::uint16_t port);

// In order: a body that could not be read, one over 128,000 bytes, one that is not JSON,
// then the value of a 2xx answer, else the service's "error_description" or "error" text.
Result<json> read_service_json(const HttpResponse& response);

// Where one dictation service is reached.
struct ServiceAddresses {
  std::string service;           // "talvira" or "local", as in the settings
  std::string api_base_url;      // every request, the stream, the sign-in's issuer
  std::string sign_in_base_url;  // the authorization page opened in the browser
};

// The addresses of `service` ("local", else the hosted service).
ServiceAddresses service_addresses(const AppConfig& config, std::string_view service);
// The addresses of the service chosen in the current settings.
ServiceAddresses chosen_service(App& app);

// The chosen service's `api_base_url` followed by `path` (which starts with "/desktop").
std::string service_url(App& app, std::string_view path);
std::string service_url(const ServiceAddresses& service, std::string_view path);

// The "resource" of every token request.
std::string token_resource(App& app);
std::string token_resource(const ServiceAddresses& service);

}  // namespace talvira
