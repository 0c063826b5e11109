// The dictations' routes: a session request creates one (POST /desktop/dictations), a GET
// answers its state or result, a DELETE drops it, and /desktop/stream/<id> upgrades to its
// recording stream. Every route asks for the signed-in app's bearer token.
#include <openssl/rand.h>

#include <optional>
#include <string>

#include "local_service/dictation_service_impl.h"
#include "local_service/session_request.h"

namespace local_service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

Response json_answer(unsigned status, const json& body) {
  return Response{status, "application/json", body.dump(), {}};
}

Response not_found() { return Response{404, "application/json", R"({"error":"not_found"})", {}}; }

Response unauthorized() { return json_answer(401, json{{"error", "Your session has expired. Please sign in again."}}); }

// 32 hexadecimal digits from the secure generator that also makes the sign-in codes.
std::optional<std::string> new_id() {
  // 16 random bytes give the 32 digits. When the generator fails there is no id at all, and create
  // answers 500 rather than use a guessable one.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xa7 becomes "a7".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace

// The handlers hold only a weak pointer, so the registered routes do not keep the Impl alive. Each
// locks it per request; once it is gone, a create answers 503 and a GET or DELETE 404.
void DictationService::Impl::route(LocalService& service, const std::weak_ptr<Impl>& weak) {
  service.route("POST", "/desktop/dictations", [weak](const Request& request) {
    auto me = weak.lock();
    return me ? me->create(request, me) : Response{503, "application/json", "{}", {}};
  });
  const std::string prefix = "/desktop/dictations/";
  service.route("GET", prefix + "*", [weak, prefix](const Request& request) {
    auto me = weak.lock();
    // The target includes the query, which must not become part of the id:
    // "/desktop/dictations/ab12?x=1" gives "ab12". Without a "?" find returns npos and substr
    // keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    return me ? me->get(request, path.substr(prefix.size()), me) : not_found();
  });
  service.route("DELETE", prefix + "*", [weak, prefix](const Request& request) {
    auto me = weak.lock();
    const std::string path = request.target.substr(0, request.target.find('?'));
    return me ? me->remove(request, path.substr(prefix.size())) : not_found();
  });
  route_upgrade(service, "/desktop/stream/", [weak](TlsStream& tls, UpgradeRequest& request) -> asio::awaitable<void> {
    auto me = weak.lock();
    // The local pointer lives in the coroutine's frame, so the Impl stays alive for as long as the
    // stream runs.
    if (me) co_await me->stream(tls, request);
  });
  route_models(service, weak);
}

// Checks the token, reads the body, and only then takes the mutex, which it holds until the answer
// is built. Refusals come before the dictation enters live, so a refused request leaves nothing to
// clean up.
Response DictationService::Impl::create(const Request& request, const std::shared_ptr<Impl>& self) {
  if (!authorized(request)) return unauthorized();
  if (hooks) hooks->before_create();
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing;
  // read_session_request gets that value too.
  const json body = json::parse(request.body, nullptr, false);
  std::optional<SessionRequest> asked = read_session_request(body);
  std::unique_lock lock(mutex);
  if (hooks) {
    // A scripted answer goes out before the body's validity is judged, so it also replaces the 400
    // for an invalid request.
    if (auto scripted = hooks->answer_create()) return *scripted;
  }
  if (!asked) return json_answer(400, json{{"error", "invalid_request"}});
  // The key goes into a request header: a line break in it would add headers of its own.
  if (asked->server && !usable_api_key(asked->server->api_key))
    return json_answer(400, json{{"error", "invalid_request"}, {"error_description", kUnusableApiKey}});
  // Sweeping comes before counting: a session that never opened its stream still counts as under
  // way, and would hold a place past its time.
  sweep();
  if (under_way() >= setting(&DictationSettings::max_under_way)) {
    return json_answer(
        503, json{{"error", "busy"},
                  {"error_description", "The local service is busy with other dictations. Try again in a moment."}});
  }
  auto id = new_id();
  if (!id) return json_answer(500, json{{"error", "The service could not start a dictation. Please try again."}});
  Dictation dictation;
  dictation.keep_for = setting(&DictationSettings::keep_results);
  dictation.language = std::move(asked->language);
  dictation.vocabulary = std::move(asked->vocabulary);
  // An engine that cannot be used does not refuse the session. The reason is stored in unusable,
  // the app still gets its 201 and stream address, and start_work later turns the reason into the
  // outcome.
  if (asked->server) {
    auto server = server_engine(std::move(*asked->server));
    if (server) dictation.server = std::move(*server);
    else dictation.unusable = TranscriptFailure{"engine_address", std::move(server.error())};
  } else if (asked->whisper_model) {
    auto model = whisper.choose(*asked->whisper_model, asked->whisper_idle);
    if (model) dictation.server = std::move(*model);
    else dictation.unusable = std::move(model.error());
  }
  // Copied out because the next line moves the dictation away.
  const auto keep_for = dictation.keep_for;
  live.emplace(*id, std::move(dictation));
  // Must follow the emplace, since sweep_later takes its interval from the entries in live. If the
  // next sweep is 25 s off and this result is kept for 5 s, the timer is set again to 5 s at most.
  if (sweeper.expiry() > Clock::now() + keep_for) sweep_later(self);  // sooner than planned
  if (hooks) hooks->created(*id, request, body);
  tell_event(*id, "created");
  const std::string wss_base = "wss://localhost:" + std::to_string(service->port());
  json answer{{"id", *id}, {"stream_url", wss_base + "/desktop/stream/" + *id}};
  if (hooks) hooks->answer_session(*id, wss_base, answer);
  return Response{201, "application/json", answer.dump(), {}};
}

// Answers the state or result, and starts the recovery of an abandoned dictation on the way. A
// final result is handed out once: the fetch drops the entry, and a later GET finds no such id.
Response DictationService::Impl::get(const Request& request, const std::string& id, const std::shared_ptr<Impl>& self) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex);
  sweep();
  auto it = live.find(id);
  if (it == live.end()) return not_found();
  if (hooks) {
    if (auto scripted = hooks->answer_poll(id)) return *scripted;
  }
  Dictation& d = it->second;
  // A stream that ended without "finish" (the app went away): its audio is transcribed once
  // someone asks for the result, as soon as a place is free.
  if (d.abandoned()) {
    // An abandoned dictation is not counted by under_way, so it does not block itself here. While
    // no place is free it keeps its audio, and the next poll tries again.
    if (under_way() >= setting(&DictationSettings::max_under_way)) return json_answer(200, json{{"state", "queued"}});
    start_recovery(id, d, self);
  }
  json result = complete_result(d);
  // A result without a "state" reads as an empty string and therefore counts as final.
  const std::string state = result.value("state", "");
  const bool final = state != "transcribing" && state != "recording" && state != "queued";
  // The answer is already a copy, so the entry may go; d must not be used after this. Results set
  // by add_existing stay and can be fetched again.
  if (final && !d.fixed) drop(it);  // fetched
  return Response{200, "application/json", result.dump(), {}};
}

// An unknown id gets the same status as a known one, so repeating a DELETE does no harm.
Response DictationService::Impl::remove(const Request& request, const std::string& id) {
  if (!authorized(request)) return unauthorized();
  std::lock_guard lock(mutex);
  auto it = live.find(id);
  if (it != live.end()) {
    drop(it);
    tell_event(id, "deleted");
  }
  if (hooks) hooks->deleted(id);
  sweep();
  const unsigned status = hooks ? hooks->delete_status() : 204;
  return Response{status, "application/json", status == 204 ? "" : "{}", {}};
}

}  // namespace local_service
