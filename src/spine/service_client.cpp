/*
 * Turns HTTP answers into a JSON value or a sentence for the user, and builds the addresses that
 * requests go to. A refused loopback certificate is explained by the state of the CA: with none
 * usable the folder searched is named, otherwise another program is blamed. The URL and
 * token-resource helpers come in pairs, where the App form looks up the chosen service and passes
 * it to the form that takes explicit addresses.
 */
#include "spine/service_client.h"

#include "core/loopback_trust.h"

namespace talvira {

std::string another_program_on_port(std::uint16_t port) {
  return "Another program holds port " + std::to_string(port) +
         " on this computer in place of the dictation service, so Talvira refused its certificate; close that "
         "program, then try again.";
}

std::string unanswered_sentence(const HttpResponse& response, std::string_view otherwise) {
  if (response.refused_loopback_port) return refused_on_port(*response.refused_loopback_port);
  return std::string(otherwise);
}

std::string refused_on_port(std::uint16_t port) {
  // Without the service's CA every certificate on loopback is refused: the folder looked in
  // is what the user can check.
  if (auto ca = unusable_loopback_ca()) {
    return "Talvira could not check the certificate of the dictation service on port " + std::to_string(port) +
           ", as it found no usable CA in " + ca->parent_path().string() +
           "; if the service keeps its files in another folder (another XDG_DATA_HOME), give Talvira and the "
           "service the same one.";
  }
  return another_program_on_port(port);
}

Result<json> read_service_json(const HttpResponse& response) {
  using Outcome = HttpResponse::Outcome;
  if (response.outcome == Outcome::NotSent || response.outcome == Outcome::Interrupted)
    return fail("Connection interrupted. Please try again.");
  // The size is tested here as well, so the limit holds for a body that arrives without the
  // Oversized mark; exactly 128,000 bytes still passes.
  if (response.outcome == Outcome::Oversized || response.body.size() > kServiceBodyLimit)
    return fail("The server returned an oversized response.");
  // Parsing comes before the status check, so a 502 with an HTML page gives this sentence and not
  // the generic one below.
  auto value = parse_json_strict(response.body);
  if (!value) return fail("The service returned an unexpected response. Please try again.");
  if (response.status >= 200 && response.status <= 299) return std::move(*value);
  const char* generic = "The request could not be completed.";
  if (!value->is_object()) return fail(generic);
  auto chosen = value->find("error_description");
  // "error" is consulted only when "error_description" is absent.
  if (chosen == value->end()) chosen = value->find("error");
  if (chosen == value->end() || !chosen->is_string()) return fail(generic);
  return fail(chosen->get<std::string>());
}

ServiceAddresses service_addresses(const AppConfig& config, std::string_view service) {
  if (service == "local") return {"local", config.local_api_base_url, config.local_sign_in_base_url};
  // Any name other than "local" lands here; the hosted service uses one address for both requests
  // and sign-in.
  return {"talvira", config.api_base_url, config.api_base_url};
}

ServiceAddresses chosen_service(App& app) {
  // Before create_state there are no settings to read, so the hosted service is assumed.
  return service_addresses(app.config(), app.has_state() ? app.state().settings.get().service : "talvira");
}

std::string service_url(const ServiceAddresses& service, std::string_view path) {
  return service.api_base_url + std::string(path);
}

std::string service_url(App& app, std::string_view path) { return service_url(chosen_service(app), path); }

std::string token_resource(const ServiceAddresses& service) { return service.api_base_url + "/desktop"; }

std::string token_resource(App& app) { return token_resource(chosen_service(app)); }

}  // namespace talvira
