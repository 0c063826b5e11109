#include "portal/request.h"

#include <utility>

namespace talvira::portal {
namespace {

// Responses kept while their call's reply is still on its way (the reply says which peer
// is the portal); a peer flooding us gets no further than this.
constexpr std::size_t kMaxEarlyResponses = 16;

}  // namespace

Request::Request(PortalBus& bus)
    : bus_(bus), token_(fresh_token()), expected_(request_path(bus.unique_name(), token_)) {}

Request::~Request() {
  // A request nobody waits for any more: the desktop takes its dialog down.
  if (sent_ && !answered_) close_portal_object(replied_ ? *replied_ : expected_, kRequestInterface);
}

void Request::send(const char* interface, const char* method, ::_GVariant* body) {
  sent_ = true;
  bus_.call_for_request(token_, interface, method, body);
}

bool Request::ours(const Response& response) const {
  return response.sender == bus_.owner() &&
         (response.request == expected_ || (replied_ && response.request == *replied_));
}

std::optional<Result<Response>> Request::take(BusEvent& event) {
  if (answered_ || failed_) return std::nullopt;
  if (auto* reply = std::get_if<CallReply>(&event)) {
    if (reply->token != token_) return std::nullopt;
    if (!reply->request) {
      failed_ = true;
      return fail(reply->request.error());
    }
    // The portal that answered the first call is the only peer the client listens to.
    bus_.adopt_owner(reply->sender);
    if (reply->sender != bus_.owner()) {
      failed_ = true;
      return fail("another peer answered for the portal");
    }
    // Older portals may name another path than the one built from the token.
    replied_ = *reply->request;
    std::vector<Response> early = std::exchange(early_, {});
    for (Response& response : early) {
      if (ours(response)) {
        answered_ = true;
        return std::move(response);
      }
    }
    return std::nullopt;
  }
  if (auto* response = std::get_if<Response>(&event)) {
    if (!replied_) {
      // Who the portal is is known from the reply; until then the Response waits. One on
      // our own path is always kept, whatever others fill the buffer.
      if (response->request == expected_ || early_.size() < kMaxEarlyResponses) early_.push_back(std::move(*response));
      return std::nullopt;
    }
    if (!ours(*response)) return std::nullopt;
    answered_ = true;
    return std::move(*response);
  }
  if (std::holds_alternative<PortalGone>(event) || std::holds_alternative<Finished>(event)) {
    failed_ = true;
    return fail("the portal went away");
  }
  return std::nullopt;
}

Task<Result<std::optional<Response>>> Request::response(std::function<bool(const BusEvent&)> give_up) {
  for (;;) {
    BusEvent event = co_await bus_.next();
    if (auto outcome = take(event)) {
      if (!*outcome) co_return fail(outcome->error());
      co_return std::optional<Response>(std::move(**outcome));
    }
    if (give_up && give_up(event)) co_return std::optional<Response>();
  }
}

void Session::close() {
  if (handle_) close_portal_object(*std::exchange(handle_, std::nullopt), kSessionInterface);
}

}  // namespace talvira::portal
