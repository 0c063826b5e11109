// A dictation's recording stream (/desktop/stream/<id>): the audio arrives piece by piece and
// goes to the dictation's decoding as it comes, the running guesses go back while it
// arrives, and after "finish" the result goes out. One stream per dictation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>

#include "local_service/dictation_service_impl.h"

namespace local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

using WebSocket = websocket::stream<TlsStream&>;

// The reason the stream is closed with when a dictation sends more audio than it may.
constexpr const char* kTooLong = "The recording is longer than the service accepts.";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> refuse(TlsStream& tls, const UpgradeRequest& request, http::status status) {
  http::response<http::string_body> refused{status, request.version()};
  refused.body() = "{}";
  refused.prepare_payload();
  co_await http::async_write(tls, refused, asio::as_tuple(asio::use_awaitable));
}

// The newest running guess, whenever it changed, at most one every kGuessEvery; ends when
// guessing stops or a write fails. A write under way when "finish" arrives completes
// before the result is written.
asio::awaitable<void> send_guesses(WebSocket& ws, std::shared_ptr<Guesses> guesses) {
  Clock::time_point last_sent{};
  while (!guesses->stopped) {
    const bool news = !guesses->newest.empty() && guesses->newest != guesses->sent;
    const auto due = last_sent + kGuessEvery;
    if (news && Clock::now() >= due) {
      guesses->sent = guesses->newest;
      last_sent = Clock::now();
      const std::string message =
          json{{"type", "partial"}, {"text", guesses->sent}}.dump(-1, ' ', false, json::error_handler_t::replace);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    guesses->wake.expires_at(news ? due : Clock::time_point::max());
    co_await guesses->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  guesses->writing = false;
  guesses->writer_done.cancel();
}

// Until no running guess is being written.
asio::awaitable<void> guesses_written(Guesses* guesses) {
  while (guesses && guesses->writing) {
    guesses->writer_done.expires_at(Clock::time_point::max());
    co_await guesses->writer_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One open stream's messages, from the opening message to its end. Lives in the stream's
// coroutine frame, on the stream's executor; takes the service's lock for each message.
class Conversation {
 public:
  Conversation(DictationService::Impl& service, WebSocket& ws, std::string id, std::shared_ptr<Work> work)
      : service_(service), hooks_(service.hooks), ws_(ws), id_(std::move(id)), work_(std::move(work)) {}

  // The stream's messages until it ends, with the running guesses sent beside them until
  // "finish"; from "finish" on, the result goes out beside them.
  asio::awaitable<void> run() {
    // Messages live in named locals: g++ 12 mishandles temporaries inside co_await.
    const std::string ready_text = R"({"type":"ready"})";
    const std::string hello_text = R"({"type":"hello"})";
    const websocket::ping_data no_payload;
    ws_.text(true);
    const auto opening = hooks_ ? hooks_->opening() : DictationHooks::Opening::Ready;
    if (opening == DictationHooks::Opening::Ready) {
      co_await ws_.async_write(asio::buffer(ready_text), asio::as_tuple(asio::use_awaitable));
    } else if (opening == DictationHooks::Opening::Hello) {
      co_await ws_.async_write(asio::buffer(hello_text), asio::as_tuple(asio::use_awaitable));
    } else if (opening == DictationHooks::Opening::Ping) {
      co_await ws_.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    }
    if (work_->guesses) {
      co_await (listen() && send_guesses(ws_, work_->guesses));
    } else {
      co_await listen();
    }
  }

 private:
  enum class Taken { Fed, Gone, TooLong };

  // Reads the audio and "finish"; from then on the result goes out while the rest is read.
  asio::awaitable<void> listen() {
    Guesses* const guesses = work_->guesses.get();
    const auto stop_guessing = [guesses] {
      if (!guesses) return;
      guesses->stopped = true;
      guesses->wake.cancel();
    };
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string payload = beast::buffers_to_string(buffer.data());
      if (ws_.got_binary()) {
        const Taken taken = take_audio(std::move(payload));
        if (taken == Taken::Gone) break;
        if (taken == Taken::TooLong) {
          stop_guessing();
          const websocket::close_reason too_long(websocket::close_code::too_big, kTooLong);
          co_await ws_.async_close(too_long, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        continue;
      }
      if (!take_text(payload)) break;
      if (payload != R"({"type":"finish"})") continue;
      stop_guessing();
      // From "finish" on the app only waits (and pings), however long the decoding takes.
      websocket::stream_base::timeout waiting{};
      waiting.handshake_timeout = std::chrono::seconds(30);
      waiting.idle_timeout = websocket::stream_base::none();
      waiting.keep_alive_pings = false;
      ws_.set_option(waiting);
      // The result is written while the stream goes on being read, so the service notices
      // an app that went away before the result could reach it.
      bool gone = false;
      asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await (read_rest(gone, wake) && send_result(gone, wake));
      co_return;
    }
    stop_guessing();
  }

  // A piece of audio for the dictation. Past the limit nothing more is kept or fed: the
  // audio so far stays, for a recovery, and the stream is closed.
  Taken take_audio(std::string payload) {
    {
      std::lock_guard lock(service_.mutex);
      auto it = service_.live.find(id_);
      if (it == service_.live.end()) return Taken::Gone;
      const bool too_long = !it->second.finished && it->second.received + payload.size() >
                                                        service_.setting(&DictationSettings::max_audio_bytes);
      if (too_long) {
        service_.tell_failure(id_, kTooLong);
        return Taken::TooLong;
      }
      if (hooks_) hooks_->received_audio(id_, payload);
      if (it->second.finished) return Taken::Fed;  // audio after "finish" has no place in the transcript
      it->second.received += payload.size();
      it->second.audio += payload;  // for a recovery, should the stream end without "finish"
    }
    if (work_->in_place) {
      work_->feed(payload);
    } else {
      asio::post(work_->sequence, [work = work_, piece = std::move(payload)] { work->feed(piece); });
    }
    return Taken::Fed;
  }

  // A text message; false when the dictation is gone.
  bool take_text(const std::string& payload) {
    std::lock_guard lock(service_.mutex);
    auto it = service_.live.find(id_);
    if (it == service_.live.end()) return false;
    if (hooks_) hooks_->received_text(id_, payload);
    if (payload == R"({"type":"finish"})" && !it->second.finished) {
      it->second.finished = true;
      it->second.decoding = true;
      it->second.audio = std::string();  // the decoding was fed all of it
      if (hooks_) hooks_->received_finish(id_);
      service_.tell_event(id_, "finish");
    }
    return true;
  }

  asio::awaitable<void> read_rest(bool& gone, asio::steady_timer& wake) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!hooks_) continue;
      const std::string payload = beast::buffers_to_string(buffer.data());
      std::lock_guard lock(service_.mutex);
      if (ws_.got_binary()) {
        hooks_->received_audio(id_, payload);
      } else {
        hooks_->received_text(id_, payload);
      }
    }
    gone = true;
    wake.cancel();
  }

  asio::awaitable<void> send_result(bool& gone, asio::steady_timer& wake) {
    const TranscriptResult outcome = co_await service_.decoders.outcome_of(work_);
    json result;
    {
      std::lock_guard lock(service_.mutex);
      service_.store(id_, outcome);
      auto it = service_.live.find(id_);
      if (it == service_.live.end()) {
        // Deleted meanwhile: nothing is sent, the stream ends.
        beast::get_lowest_layer(ws_).cancel();
        co_return;
      }
      result = service_.complete_result(it->second);
    }
    if (hooks_ && hooks_->close_after_finish()) {
      // Drops the connection without a closing handshake, like a service that goes away.
      beast::get_lowest_layer(ws_).cancel();
      co_return;
    }
    co_await guesses_written(work_->guesses.get());
    const websocket::ping_data no_payload;
    if (hooks_ && hooks_->ping_before_result())
      co_await ws_.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    const auto result_delay = hooks_ ? hooks_->result_delay() : std::chrono::milliseconds(0);
    if (result_delay.count() > 0 && !gone) {
      wake.expires_after(result_delay);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (gone) co_return;  // kept for a recovery
    result["type"] = "result";
    ws_.text(true);
    const std::string result_text = result.dump();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(result_text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard lock(service_.mutex);
    auto it = service_.live.find(id_);
    if (it != service_.live.end() && !it->second.fixed) service_.drop(it);  // fetched
  }

  DictationService::Impl& service_;
  DictationHooks* const hooks_;
  WebSocket& ws_;
  const std::string id_;
  const std::shared_ptr<Work> work_;
};

}  // namespace

asio::awaitable<void> DictationService::Impl::stream(TlsStream& tls, UpgradeRequest& request) {
  std::string target(request.target());
  std::string id = target.substr(std::string("/desktop/stream/").size());
  Request asking{"GET", target, {}, {}};
  for (const auto& field : request) asking.headers[lower(field.name_string())] = std::string(field.value());
  if (!authorized(asking)) {
    co_await refuse(tls, request, http::status::unauthorized);
    co_return;
  }
  if (hooks) {
    const auto delay = hooks->connect_delay();
    if (delay.count() > 0) co_await pause(delay);
  }
  const auto executor = co_await asio::this_coro::executor;
  // Set when the stream ends, so a late hang-up finds nothing to close.
  auto open = std::make_shared<bool>(true);
  std::shared_ptr<Work> work;
  {
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (hooks) hooks->stream_requested(id, asking.headers);
    const bool refused = hooks && hooks->refuse_stream();
    // One stream per dictation: a second one could only mix other audio into it.
    if (it != live.end() && !refused && !it->second.stream_opened) {
      Dictation& d = it->second;
      d.stream_opened = true;
      d.stream_open = true;
      work = std::make_shared<Work>(start_work(d));
      if (setting(&DictationSettings::partials)) work->guesses = std::make_shared<Guesses>(executor);
      d.work = work;
      d.hang_up = [executor, open, &tls] {
        asio::post(executor, [open, &tls] {
          if (*open) beast::get_lowest_layer(tls).cancel();
        });
      };
    }
  }
  if (!work) {
    co_await refuse(tls, request, http::status::forbidden);
    co_return;
  }
  WebSocket ws(tls);
  ws.control_callback([this, id](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping && hooks) hooks->received_ping(id);
  });
  // Frames of 10 ms are 320 bytes; no single message needs more than this.
  ws.read_message_max(1 << 20);
  // Until "finish", a stream that receives nothing for a while belongs to an app that hung.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);
  limits.idle_timeout = setting(&DictationSettings::silent_stream);
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  try {
    Conversation conversation(*this, ws, id, work);
    if (!accept_error) co_await conversation.run();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // Whatever ended the conversation, the stream is torn down below: nothing may reach it
    // through a hang-up once this frame is gone.
  }
  *open = false;
  if (work->guesses) work->guesses->close();
  std::lock_guard lock(mutex);
  auto it = live.find(id);
  if (it == live.end()) co_return;
  it->second.stream_open = false;
  it->second.hang_up = nullptr;
  Dictation& d = it->second;
  if (d.finished) co_return;
  // Ended without "finish" (the app went away or broke off): its decoder and its place go at
  // once, and its audio waits for a recovery (GET), which decodes it anew. Nothing is
  // transcribed before one asks, so a delete drops the audio untouched.
  d.ended = Clock::now();
  if (d.received < kShortestRecording) {
    drop(it);
    co_return;
  }
  if (d.work) d.work->transcription->cancel();
  d.work.reset();
  keep_fewer_recoveries();
}

}  // namespace local_service
