#include "local_service/dictation_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "local_service/engines/http.h"
#include "local_service/upgrade.h"

namespace local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A session that has not opened its stream by then is given up.
constexpr std::chrono::minutes kStreamWait{1};
// How often an idle service looks for what has waited too long (more often when results are
// kept for less).
constexpr std::chrono::seconds kSweepEvery{30};

json result_object(const TranscriptResult& outcome, std::size_t audio_bytes) {
  if (outcome)
    return json{{"state", "complete"}, {"text", *outcome}, {"billed_seconds", (audio_bytes + 31999) / 32000}};
  return json{{"state", "failed"}, {"code", outcome.error().code}, {"message", outcome.error().message}};
}

Response json_answer(unsigned status, const json& body) {
  return Response{status, "application/json", body.dump(), {}};
}

Response not_found() { return Response{404, "application/json", R"({"error":"not_found"})", {}}; }

Response unauthorized() { return json_answer(401, json{{"error", "Your session has expired. Please sign in again."}}); }

// 32 hexadecimal digits from the secure generator that also makes the sign-in codes.
std::optional<std::string> new_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

asio::awaitable<void> nothing() { co_return; }

// The reason the stream is closed with when a dictation sends more audio than it may.
constexpr const char* kTooLong = "The recording is longer than the service accepts.";

TranscriptFailure engine_broke() {
  return TranscriptFailure{"engine_failed", "The speech engine failed while transcribing this dictation."};
}

// The shortest time between two running guesses sent on a stream; the engine is asked for
// its guess no more often.
constexpr std::chrono::milliseconds kGuessEvery{200};

// A dictation's running guesses on their way from its decoding to its stream. The decoding
// offers each new guess from its own thread; the stream's writer, on the stream's executor,
// sends the newest one when it may, so a client that reads slowly holds up at most one
// message and the service keeps only the newest guess for it. Shared by the two; the stream
// closes it when it ends, after which offers are dropped.
struct Guesses : std::enable_shared_from_this<Guesses> {
  explicit Guesses(asio::any_io_executor on) : executor(std::move(on)), wake(executor), writer_done(executor) {}

  // From the decoding's thread.
  void offer(std::string text) {
    std::lock_guard lock(mutex);
    if (closed) return;
    asio::post(executor, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->newest = std::move(text);
      self->wake.cancel();
    });
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }

  std::mutex mutex;
  bool closed = false;  // under `mutex`
  const asio::any_io_executor executor;
  // The rest lives on the stream's executor.
  std::string newest;
  std::string sent;
  bool stopped = false;  // "finish" arrived or the stream ends: nothing more is sent
  bool writing = true;   // the writer runs
  asio::steady_timer wake;
  asio::steady_timer writer_done;
};

// One dictation's decoding: its engine state, fed in order through its own strand.
struct Work {
  std::shared_ptr<Transcription> transcription;
  asio::strand<asio::thread_pool::executor_type> sequence;
  bool in_place = false;  // the engine costs nothing: fed and finished where the audio arrives
  // Set when the engine threw while fed (out of memory, say): the dictation then fails at
  // finish instead of ending the service. Written and read in the work's sequence only.
  bool broken = false;
  // Where the running guesses go; null when the stream sends none. Set before the first
  // piece; the two below are the sequence's.
  std::shared_ptr<Guesses> guesses;
  Clock::time_point next_guess{};
  std::string last_guess;

  void feed(std::string_view piece) {
    if (broken) return;
    try {
      transcription->feed(piece);
    } catch (const std::exception&) {
      broken = true;
      return;
    }
    if (guesses && Clock::now() >= next_guess) guess();
  }

  // Hands the engine's running guess to the stream when it changed; an empty one (nothing
  // heard yet, or an engine that tells nothing before the end) is never sent.
  void guess() {
    next_guess = Clock::now() + kGuessEvery;
    std::string text;
    try {
      text = transcription->partial();
    } catch (const std::exception&) {
      return;  // only the guess is lost: the outcome is asked for on its own
    }
    if (text.empty() || text == last_guess) return;
    last_guess = text;
    guesses->offer(std::move(text));
  }

  // The engine's outcome; whatever it throws is a failed dictation, never an exception that
  // would leave the stream's teardown undone.
  TranscriptResult finish() {
    if (broken) return std::unexpected(engine_broke());
    try {
      return transcription->finish();
    } catch (const std::exception&) {
      return std::unexpected(engine_broke());
    }
  }
};

asio::awaitable<TranscriptResult> finish_transcription(std::shared_ptr<Work> work) { co_return work->finish(); }

// The most a session request's vocabulary may hold.
constexpr std::size_t kMostVocabulary = 500;
constexpr std::size_t kLongestEntry = 64;  // code points
// Transcription servers kept open for the dictations to come.
constexpr std::size_t kServersKept = 4;

// Unicode code points in valid UTF-8 (the JSON parser refuses anything else).
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// What a session request asks of its dictation.
struct Asked {
  std::string language = "auto";
  std::optional<HttpEngineOptions> server;  // a transcription server instead of the service's own engine
  std::vector<std::string> vocabulary;
};

// The session request's language, engine and vocabulary; nullopt when the engine or the
// vocabulary is malformed. A body that is no JSON object asks for nothing in particular.
std::optional<Asked> read_asked(const json& body) {
  Asked asked;
  if (!body.is_object()) return asked;
  if (auto language = body.find("language"); language != body.end() && language->is_string()) {
    asked.language = language->get<std::string>();
  }
  if (auto engine = body.find("engine"); engine != body.end() && !engine->is_null()) {
    if (!engine->is_object()) return std::nullopt;
    const auto kind = engine->find("kind");
    if (kind == engine->end() || !kind->is_string()) return std::nullopt;
    if (*kind == "server") {
      const auto url = engine->find("url");
      const auto model = engine->find("model");
      const auto key = engine->find("key");
      if (url == engine->end() || !url->is_string() || model == engine->end() || !model->is_string())
        return std::nullopt;
      if (key != engine->end() && !key->is_null() && !key->is_string()) return std::nullopt;
      HttpEngineOptions& server = asked.server.emplace();
      server.url = url->get<std::string>();
      server.model = model->get<std::string>();
      if (key != engine->end() && key->is_string()) server.api_key = key->get<std::string>();
    } else if (*kind != "builtin") {
      return std::nullopt;
    }
  }
  if (auto vocabulary = body.find("vocabulary"); vocabulary != body.end() && !vocabulary->is_null()) {
    if (!vocabulary->is_array() || vocabulary->size() > kMostVocabulary) return std::nullopt;
    for (const auto& entry : *vocabulary) {
      if (!entry.is_string()) return std::nullopt;
      const auto& text = entry.get_ref<const std::string&>();
      if (code_points(text) > kLongestEntry) return std::nullopt;
      if (!text.empty()) asked.vocabulary.push_back(text);  // an empty entry names no word
    }
  }
  return asked;
}

// A dictation for a transcription server whose address cannot be used: its stream runs as
// usual, and its outcome says why.
class UnusableAddress final : public Transcription {
 public:
  explicit UnusableAddress(std::string reason) : reason_(std::move(reason)) {}
  void feed(std::string_view) override {}
  TranscriptResult finish() override { return std::unexpected(TranscriptFailure{"engine_address", reason_}); }

 private:
  std::string reason_;
};

}  // namespace

struct DictationService::Impl {
  LocalService* service = nullptr;
  DictationSettings settings;
  DictationHooks* hooks = nullptr;  // none in the program

  // One of the settings as it is now.
  template <class T>
  T setting(T DictationSettings::*field) const {
    return hooks ? hooks->settings().*field : settings.*field;
  }
  void tell_event(const std::string& id, std::string_view event) const {
    if (auto told = setting(&DictationSettings::on_event)) told(id, event);
  }
  void tell_failure(const std::string& id, const std::string& sentence) const {
    if (auto told = setting(&DictationSettings::on_failure)) told(id, sentence);
  }
  Engine* engine = nullptr;
  Authorizer authorized;
  // Decoding runs here, never on the service's network thread; each dictation's pieces go
  // through its own strand, so a decoder sees one thread at a time and the audio in order.
  asio::thread_pool decoders{2};
  // Engines that wait for another server finish here, so a slow server never holds the
  // decoding threads.
  asio::thread_pool waiting{8};

  // A dictation as the service holds it.
  struct Dictation {
    std::string language = "auto";
    std::vector<std::string> vocabulary;
    // The transcription server the session request chose; null: the service's own engine.
    std::shared_ptr<Engine> server;
    std::optional<std::string> unusable_server;  // why the chosen server cannot be used
    Clock::time_point created = Clock::now();
    bool stream_opened = false;
    bool stream_open = false;
    bool finished = false;  // "finish" arrived
    std::size_t received = 0;
    std::shared_ptr<Work> work;   // from the stream's opening until the outcome
    bool decoding = false;        // finish() runs
    std::optional<json> outcome;  // the engine's result object
    std::optional<json> fixed;    // a result a test gave
    Clock::time_point ended;      // when the outcome arrived, or the stream ended without "finish"
    Clock::duration keep_for{};   // the settings' keep_results when it was created
    // Ends the open stream at once (run on the stream's own executor).
    std::function<void()> hang_up;

    bool under_way() const { return !outcome && !fixed; }
  };

  // A transcription server that session requests chose, opened once. Its key lives here,
  // in memory, and nowhere else.
  struct OpenServer {
    HttpEngineOptions options;
    std::shared_ptr<Engine> engine;
  };

  mutable std::mutex mutex;
  std::map<std::string, Dictation> live;
  std::vector<OpenServer> servers;  // the most recently chosen first
  // Sweeps while no requests come, so an idle service keeps no result past its time. Used
  // under `mutex` only; stopped for good when `stopping` is set. It runs on a decoding
  // thread, so it reads nothing of the settings (which tests change on their own thread).
  asio::steady_timer sweeper{decoders};
  bool stopping = false;

  void sweep_later(const std::weak_ptr<Impl>& weak) {
    Clock::duration every = kSweepEvery;
    for (const auto& [_, d] : live) every = std::min(every, d.keep_for);
    sweeper.expires_after(every);
    sweeper.async_wait([weak](boost::system::error_code error) {
      if (error) return;
      auto me = weak.lock();
      if (!me) return;
      std::lock_guard lock(me->mutex);
      if (me->stopping) return;
      me->sweep();
      me->sweep_later(weak);
    });
  }

  // The engine for a transcription server, opened or kept from an earlier dictation; or why
  // the address cannot be used. Lock held.
  std::expected<std::shared_ptr<Engine>, std::string> server_engine(HttpEngineOptions wanted) {
    wanted.timeout = setting(&DictationSettings::server_timeout);
    auto same_server = [&](const OpenServer& open) {
      return open.options.url == wanted.url && open.options.model == wanted.model;
    };
    auto kept = std::find_if(servers.begin(), servers.end(), [&](const OpenServer& open) {
      return same_server(open) && open.options.api_key == wanted.api_key && open.options.timeout == wanted.timeout;
    });
    OpenServer chosen;
    if (kept != servers.end()) {
      chosen = std::move(*kept);
      servers.erase(kept);
    } else {
      auto opened = HttpEngine::open(wanted);
      if (!opened) return std::unexpected(opened.error());
      // A key the user replaced for this server is let go (dictations under way keep theirs).
      std::erase_if(servers, same_server);
      chosen = OpenServer{std::move(wanted), std::shared_ptr<Engine>(std::move(*opened))};
    }
    servers.insert(servers.begin(), std::move(chosen));
    if (servers.size() > kServersKept) servers.resize(kServersKept);
    return servers.front().engine;
  }

  // The decoding of a dictation whose stream opens, on the engine its session request chose.
  // Lock held.
  Work start_work(const Dictation& d) {
    if (d.unusable_server) {
      return Work{std::make_shared<UnusableAddress>(*d.unusable_server), asio::make_strand(decoders), true};
    }
    Engine& chosen = d.server ? *d.server : *engine;
    return Work{chosen.begin(TranscriptionRequest{d.language, d.vocabulary}), asio::make_strand(decoders),
                chosen.decodes_instantly()};
  }

  // Drops a dictation with everything it holds; its decoding is abandoned. Lock held.
  void drop(std::map<std::string, Dictation>::iterator it) {
    if (it->second.work) it->second.work->transcription->cancel();
    if (it->second.hang_up) it->second.hang_up();
    live.erase(it);
  }

  // Gives up what waited too long. Lock held.
  void sweep() {
    const auto now = Clock::now();
    for (auto it = live.begin(); it != live.end();) {
      const Dictation& d = it->second;
      const bool result_waited = d.outcome && now - d.ended > d.keep_for;
      const bool recovery_waited =
          !d.outcome && !d.fixed && d.stream_opened && !d.stream_open && !d.decoding && now - d.ended > d.keep_for;
      const bool never_streamed = !d.stream_opened && !d.fixed && now - d.created > kStreamWait;
      auto next = std::next(it);
      if (result_waited || recovery_waited || never_streamed) drop(it);
      it = next;
    }
  }

  json complete_result(const Dictation& d) {
    if (d.fixed) return *d.fixed;
    if (hooks) {
      if (auto scripted = hooks->final_result()) return *scripted;
    }
    if (d.outcome) return *d.outcome;
    return json{{"state", d.finished || d.decoding ? "transcribing" : "recording"}};
  }

  // Keeps the engine's outcome for the dictation, unless it was deleted meanwhile. Lock held.
  void store(const std::string& id, const TranscriptResult& outcome) {
    auto it = live.find(id);
    if (it == live.end()) return;  // deleted: the outcome is thrown away
    Dictation& d = it->second;
    d.outcome = result_object(outcome, d.received);
    d.ended = Clock::now();
    d.decoding = false;
    d.work.reset();
    if (hooks) hooks->transcribed(id, *d.outcome);
    if (!outcome) tell_failure(id, outcome.error().message);
  }

  // The engine's outcome for what the work was fed, on the thread its kind of engine uses.
  asio::awaitable<TranscriptResult> outcome_of(std::shared_ptr<Work> work) {
    if (work->in_place) co_return work->finish();
    if (!work->transcription->waits_on_server()) {
      co_return co_await asio::co_spawn(work->sequence, finish_transcription(work), asio::use_awaitable);
    }
    co_await asio::co_spawn(work->sequence, nothing(), asio::use_awaitable);  // after the pieces fed so far
    co_return co_await asio::co_spawn(waiting, finish_transcription(work), asio::use_awaitable);
  }

  Response get(const Request& request, const std::string& id, const std::shared_ptr<Impl>& self) {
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
    // someone asks for the result.
    if (d.work && !d.stream_open && !d.decoding && !d.outcome) start_recovery(id, d, self);
    json result = complete_result(d);
    const std::string state = result.value("state", "");
    const bool final = state != "transcribing" && state != "recording" && state != "queued";
    if (final && !d.fixed) drop(it);  // fetched
    return Response{200, "application/json", result.dump(), {}};
  }

  void start_recovery(const std::string& id, Dictation& d, const std::shared_ptr<Impl>& self) {
    d.decoding = true;
    std::weak_ptr<Impl> weak = self;
    asio::co_spawn(
        decoders,
        [weak, id, work = d.work, me = this]() -> asio::awaitable<void> {
          TranscriptResult outcome = co_await me->outcome_of(work);
          if (auto alive = weak.lock()) {
            std::lock_guard lock(alive->mutex);
            alive->store(id, outcome);
          }
        },
        asio::detached);
  }

  Response remove(const Request& request, const std::string& id) {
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

  Response create(const Request& request, const std::shared_ptr<Impl>& self) {
    if (!authorized(request)) return unauthorized();
    if (hooks) hooks->before_create();
    const json body = json::parse(request.body, nullptr, false);
    std::optional<Asked> asked = read_asked(body);
    std::unique_lock lock(mutex);
    if (hooks) {
      if (auto scripted = hooks->answer_create()) return *scripted;
    }
    if (!asked) return json_answer(400, json{{"error", "invalid_request"}});
    sweep();
    std::size_t under_way = 0;
    for (const auto& [_, d] : live) under_way += d.under_way() ? 1 : 0;
    if (under_way >= setting(&DictationSettings::max_under_way)) {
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
    if (asked->server) {
      auto server = server_engine(std::move(*asked->server));
      if (server) dictation.server = std::move(*server);
      else dictation.unusable_server = std::move(server.error());
    }
    const auto keep_for = dictation.keep_for;
    live.emplace(*id, std::move(dictation));
    if (sweeper.expiry() > Clock::now() + keep_for) sweep_later(self);  // sooner than planned
    if (hooks) hooks->created(*id, request, body);
    tell_event(*id, "created");
    const std::string wss_base = "wss://localhost:" + std::to_string(service->port());
    json answer{{"id", *id}, {"stream_url", wss_base + "/desktop/stream/" + *id}};
    if (hooks) hooks->answer_session(*id, wss_base, answer);
    return Response{201, "application/json", answer.dump(), {}};
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> refuse(TlsStream& tls, const UpgradeRequest& request, http::status status) {
    http::response<http::string_body> refused{status, request.version()};
    refused.body() = "{}";
    refused.prepare_payload();
    co_await http::async_write(tls, refused, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> stream(TlsStream& tls, UpgradeRequest& request) {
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
    websocket::stream<TlsStream&> ws(tls);
    ws.control_callback([this, id](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && hooks) hooks->received_ping(id);
    });
    // Frames of 10 ms are 320 bytes; no single message needs more than this.
    ws.read_message_max(1 << 20);
    auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    try {
      if (!accept_error) co_await converse(ws, id, work);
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
    if (!it->second.finished) {
      // Ended without "finish": nothing is transcribed unless a recovery asks (GET), and a
      // delete drops the audio untouched.
      it->second.ended = Clock::now();
      if (it->second.received == 0) drop(it);
    }
  }

  // The stream's messages until it ends, with the running guesses sent beside them until
  // "finish"; from "finish" on, the result goes out beside them.
  asio::awaitable<void> converse(websocket::stream<TlsStream&>& ws, const std::string& id, std::shared_ptr<Work> work) {
    // Messages live in named locals: g++ 12 mishandles temporaries inside co_await.
    const std::string ready_text = R"({"type":"ready"})";
    const std::string hello_text = R"({"type":"hello"})";
    const websocket::ping_data no_payload;
    ws.text(true);
    const auto opening = hooks ? hooks->opening() : DictationHooks::Opening::Ready;
    if (opening == DictationHooks::Opening::Ready) {
      co_await ws.async_write(asio::buffer(ready_text), asio::as_tuple(asio::use_awaitable));
    } else if (opening == DictationHooks::Opening::Hello) {
      co_await ws.async_write(asio::buffer(hello_text), asio::as_tuple(asio::use_awaitable));
    } else if (opening == DictationHooks::Opening::Ping) {
      co_await ws.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    }
    if (work->guesses) {
      co_await (listen(ws, id, work) && send_guesses(ws, work->guesses));
    } else {
      co_await listen(ws, id, work);
    }
  }

  // Reads the audio and "finish"; from then on the result goes out while the rest is read.
  asio::awaitable<void> listen(websocket::stream<TlsStream&>& ws, const std::string& id, std::shared_ptr<Work> work) {
    Guesses* const guesses = work->guesses.get();
    const auto stop_guessing = [guesses] {
      if (!guesses) return;
      guesses->stopped = true;
      guesses->wake.cancel();
    };
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string payload = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        const Taken taken = take_audio(id, work, std::move(payload));
        if (taken == Taken::Gone) break;
        if (taken == Taken::TooLong) {
          stop_guessing();
          const websocket::close_reason too_long(websocket::close_code::too_big, kTooLong);
          co_await ws.async_close(too_long, asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        continue;
      }
      if (!take_text(id, payload)) break;
      if (payload != R"({"type":"finish"})") continue;
      stop_guessing();
      // The result is written while the stream goes on being read, so the service notices
      // an app that went away before the result could reach it.
      bool gone = false;
      asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await (read_rest(ws, id, gone, wake) && send_result(ws, id, work, gone, wake));
      co_return;
    }
    stop_guessing();
  }

  // The newest running guess, whenever it changed, at most one every kGuessEvery; ends when
  // guessing stops or a write fails. A write under way when "finish" arrives completes
  // before the result is written.
  static asio::awaitable<void> send_guesses(websocket::stream<TlsStream&>& ws, std::shared_ptr<Guesses> guesses) {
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
  static asio::awaitable<void> guesses_written(Guesses* guesses) {
    while (guesses && guesses->writing) {
      guesses->writer_done.expires_at(Clock::time_point::max());
      co_await guesses->writer_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  enum class Taken { Fed, Gone, TooLong };

  // A piece of audio for the dictation. Past the limit nothing more is kept or fed: the
  // audio so far stays, for a recovery, and the stream is closed.
  Taken take_audio(const std::string& id, const std::shared_ptr<Work>& work, std::string payload) {
    {
      std::lock_guard lock(mutex);
      auto it = live.find(id);
      if (it == live.end()) return Taken::Gone;
      const bool too_long =
          !it->second.finished && it->second.received + payload.size() > setting(&DictationSettings::max_audio_bytes);
      if (too_long) {
        tell_failure(id, kTooLong);
        return Taken::TooLong;
      }
      if (hooks) hooks->received_audio(id, payload);
      if (it->second.finished) return Taken::Fed;  // audio after "finish" has no place in the transcript
      it->second.received += payload.size();
    }
    if (work->in_place) {
      work->feed(payload);
    } else {
      asio::post(work->sequence, [work, piece = std::move(payload)] { work->feed(piece); });
    }
    return Taken::Fed;
  }

  // A text message; false when the dictation is gone.
  bool take_text(const std::string& id, const std::string& payload) {
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (it == live.end()) return false;
    if (hooks) hooks->received_text(id, payload);
    if (payload == R"({"type":"finish"})" && !it->second.finished) {
      it->second.finished = true;
      it->second.decoding = true;
      if (hooks) hooks->received_finish(id);
      tell_event(id, "finish");
    }
    return true;
  }

  asio::awaitable<void> read_rest(websocket::stream<TlsStream&>& ws, const std::string& id, bool& gone,
                                  asio::steady_timer& wake) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!hooks) continue;
      const std::string payload = beast::buffers_to_string(buffer.data());
      std::lock_guard lock(mutex);
      if (ws.got_binary()) {
        hooks->received_audio(id, payload);
      } else {
        hooks->received_text(id, payload);
      }
    }
    gone = true;
    wake.cancel();
  }

  asio::awaitable<void> send_result(websocket::stream<TlsStream&>& ws, const std::string& id,
                                    std::shared_ptr<Work> work, bool& gone, asio::steady_timer& wake) {
    const TranscriptResult outcome = co_await outcome_of(work);
    json result;
    {
      std::lock_guard lock(mutex);
      store(id, outcome);
      auto it = live.find(id);
      if (it == live.end()) {
        // Deleted meanwhile: nothing is sent, the stream ends.
        beast::get_lowest_layer(ws).cancel();
        co_return;
      }
      result = complete_result(it->second);
    }
    if (hooks && hooks->close_after_finish()) {
      // Drops the connection without a closing handshake, like a service that goes away.
      beast::get_lowest_layer(ws).cancel();
      co_return;
    }
    co_await guesses_written(work->guesses.get());
    const websocket::ping_data no_payload;
    if (hooks && hooks->ping_before_result()) co_await ws.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    const auto result_delay = hooks ? hooks->result_delay() : std::chrono::milliseconds(0);
    if (result_delay.count() > 0 && !gone) {
      wake.expires_after(result_delay);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (gone) co_return;  // kept for a recovery
    result["type"] = "result";
    ws.text(true);
    const std::string result_text = result.dump();
    auto [ec, n] = co_await ws.async_write(asio::buffer(result_text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (it != live.end() && !it->second.fixed) drop(it);  // fetched
  }
};

DictationService::DictationService(LocalService& service, DictationSettings settings, Engine& engine,
                                   Authorizer authorized, DictationHooks* hooks)
    : impl_(std::make_shared<Impl>()) {
  impl_->service = &service;
  impl_->settings = std::move(settings);
  impl_->hooks = hooks;
  impl_->engine = &engine;
  impl_->authorized = std::move(authorized);
  std::weak_ptr<Impl> weak = impl_;
  service.route("POST", "/desktop/dictations", [weak](const Request& request) {
    auto me = weak.lock();
    return me ? me->create(request, me) : Response{503, "application/json", "{}", {}};
  });
  const std::string prefix = "/desktop/dictations/";
  service.route("GET", prefix + "*", [weak, prefix](const Request& request) {
    auto me = weak.lock();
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
    if (me) co_await me->stream(tls, request);
  });
  std::lock_guard lock(impl_->mutex);
  impl_->sweep_later(weak);
}

DictationService::~DictationService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->sweeper.cancel();
    for (auto& [_, d] : impl_->live) {
      if (d.work) d.work->transcription->cancel();
    }
  }
  impl_->decoders.join();
  impl_->waiting.join();
}

void DictationService::add_existing(const std::string& id, json result) {
  std::lock_guard lock(impl_->mutex);
  Impl::Dictation dictation;
  dictation.fixed = std::move(result);
  impl_->live[id] = std::move(dictation);
}

std::size_t DictationService::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live.size();
}

}  // namespace local_service
