/*
 * Serves dictations over HTTP and a WebSocket stream, bending each step to a script and recording
 * what the client sent. A POST creates a record and its GET and DELETE routes; the stream then
 * feeds audio to the engine, stores the outcome in the record and sends it back, and a GET reads
 * that same record. Network code and decoding threads meet through the record list, which is
 * looked up by id under one mutex. That mutex is released before each wait, so a record is found
 * afresh after it.
 */
#include "local_service/dictations.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
#include <cstdio>
#include <random>
#include <thread>

#include "local_service/upgrade.h"

namespace devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// A 64-bit FNV-1a hash makes the text depend on each byte and its position, so lost, changed or
// reordered audio gives a different transcript. Pieces must be joined first, as the hash covers
// the whole recording.
std::string transcript_for(std::string_view audio) {
  std::uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, since a negative char would be sign-extended and flip the upper bits of the
  // hash.
  for (unsigned char c : audio) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "heard " + std::to_string(audio.size()) + " bytes " + hex;
}

namespace {

json result_object(const TranscriptResult& outcome, std::size_t audio_bytes) {
  // Seconds are rounded up at 32000 bytes each (16 kHz, two bytes a sample): 32000 bytes bill 1,
  // 32001 bill 2, and none bill 0.
  if (outcome) return json{{"state", "complete"}, {"text", *outcome}, {"billed_seconds", (audio_bytes + 31999) / 32000}};
  return json{{"state", "failed"}, {"code", outcome.error().code}, {"message", outcome.error().message}};
}

// Takes the pointer by value so the coroutine's own frame keeps the decoding alive; finish() runs
// on the executor this is spawned on.
asio::awaitable<TranscriptResult> finish_transcription(std::shared_ptr<Transcription> transcription) {
  co_return transcription->finish();
}

}  // namespace

struct Dictations::Impl {
  DevService* service = nullptr;
  DictationScript* script = nullptr;
  Engine* engine = nullptr;
  // Decoding runs here, never on the service's network thread; each dictation's pieces go
  // through its own strand, so a decoder sees one thread at a time and the audio in order.
  asio::thread_pool decoders{2};
  // Guards the records and the random generator. It is not recursive, so script callbacks and
  // functions run under it must not call back into methods that lock it.
  mutable std::mutex mutex;
  std::vector<DictationRecord> records;
  std::mt19937_64 random{std::random_device{}()};

  // Call with the lock held and drop the pointer when releasing it: a push_back may move the
  // records. With duplicate ids the oldest record wins.
  DictationRecord* find(const std::string& id) {
    for (auto& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  // The order decides: a result given to add_existing comes first, then the script's, then the
  // engine's outcome. Without one of these the answer is only the state. The caller holds the
  // lock.
  json complete_result(const DictationRecord& r) {
    if (r.result) return *r.result;
    if (script->final_result) return *script->final_result;
    if (r.outcome) return *r.outcome;
    return json{{"state", r.finished ? "transcribing" : "recording"}};
  }

  Response get(const std::string& id) {
    std::lock_guard lock(mutex);
    DictationRecord* r = find(id);
    if (!r || script->forget_dictations) return Response{404, "application/json", R"({"error":"not_found"})", {}};
    r->polls += 1;
    // With transcribing_polls at 2, the first two GETs say "transcribing" whatever the record
    // holds, and the third gives the real state.
    if (r->polls <= script->transcribing_polls) return Response{200, "application/json", R"({"state":"transcribing"})", {}};
    return Response{200, "application/json", complete_result(*r).dump(), {}};
  }

  // Only counts the deletion: the record stays readable, and the scripted status is answered even
  // for an unknown id.
  Response remove(const std::string& id) {
    std::lock_guard lock(mutex);
    if (DictationRecord* r = find(id)) {
      r->deletes += 1;
      if (script->on_event) script->on_event(id, "deleted");
    }
    return Response{script->delete_status, "application/json", script->delete_status == 204 ? "" : "{}", {}};
  }

  void add_id_routes(const std::string& id, const std::shared_ptr<Impl>& self) {
    // The routes stay with the service, so they hold the state weakly; an owning pointer here
    // would keep it alive after its Dictations is gone.
    std::weak_ptr<Impl> weak = self;
    service->route("GET", "/desktop/dictations/" + id, [weak, id](const Request&) {
      auto me = weak.lock();
      return me ? me->get(id) : Response{404, "application/json", "{}", {}};
    });
    service->route("DELETE", "/desktop/dictations/" + id, [weak, id](const Request&) {
      auto me = weak.lock();
      return me ? me->remove(id) : Response{404, "application/json", "{}", {}};
    });
  }

  Response create(const Request& request, const std::shared_ptr<Impl>& self) {
    // Sleeps before taking the lock, so streams and other requests can still reach the records
    // meanwhile.
    if (script->create_delay.count() > 0) std::this_thread::sleep_for(script->create_delay);
    std::unique_lock lock(mutex);
    if (script->drop_creates > 0) {
      script->drop_creates -= 1;
      return Response{0, "", "", {}};  // no answer: the connection is closed
    }
    if (script->create_answer) return Response{script->create_answer->first, "application/json", script->create_answer->second, {}};
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    DictationRecord record;
    record.id = hex;
    // Parsing without exceptions turns a malformed body into a discarded value; the dictation is
    // still created, and its stream falls back to "auto".
    record.create_body = json::parse(request.body, nullptr, false);
    auto auth = request.headers.find("authorization");
    if (auth != request.headers.end()) record.create_authorization = auth->second;
    records.push_back(record);
    if (script->on_event) script->on_event(record.id, "created");
    const std::string wss_base = "wss://localhost:" + std::to_string(service->port());
    json answer{{"id", record.id}};
    json url = script->stream_url ? script->stream_url(record.id, wss_base) : json(wss_base + "/desktop/stream/" + record.id);
    // A null from the script leaves the field out of the answer altogether.
    if (!url.is_null()) answer["stream_url"] = url;
    if (script->max_seconds) answer["max_seconds"] = *script->max_seconds;
    // Routes are added without the lock, but before the answer is returned, so the client's first
    // GET already finds its route.
    lock.unlock();
    add_id_routes(record.id, self);
    return Response{201, "application/json", answer.dump(), {}};
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> stream(TlsStream& tls, UpgradeRequest& request) {
    std::string target(request.target());
    std::string id = target.substr(std::string("/desktop/stream/").size());
    if (script->connect_delay.count() > 0) co_await pause(script->connect_delay);
    bool known = false;
    {
      std::lock_guard lock(mutex);
      DictationRecord* r = find(id);
      known = r != nullptr && !script->refuse_stream;
      // Headers are kept even for a stream about to be refused. Names are lowercased because HTTP
      // ignores their case; a repeated header keeps its last value.
      if (r) {
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r->stream_headers[name] = std::string(field.value());
        }
      }
    }
    if (!known) {
      http::response<http::string_body> refused{http::status::forbidden, request.version()};
      refused.body() = "{}";
      refused.prepare_payload();
      co_await http::async_write(tls, refused, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    std::string language = "auto";
    {
      std::lock_guard lock(mutex);
      if (DictationRecord* r = find(id); r && r->create_body.is_object()) {
        auto field = r->create_body.find("language");
        if (field != r->create_body.end() && field->is_string()) language = field->get<std::string>();
      }
    }
    websocket::stream<TlsStream&> ws(tls);
    // Runs inside the stream's reads and takes the mutex, so no read may be awaited with the lock
    // held.
    ws.control_callback([this, id](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(mutex);
      if (DictationRecord* r = find(id)) r->pings += 1;
    });
    auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    // The dictation's decoding: fed while the audio arrives, finished at "finish" (or when
    // the stream ends without one, so a recovery finds the audio that did arrive).
    const std::shared_ptr<Transcription> transcription = engine->begin(language);
    const bool in_place = engine->decodes_instantly();
    auto sequence = asio::make_strand(decoders);
    std::size_t received = 0;
    bool transcribed = false;
    auto transcribe = [&]() -> asio::awaitable<void> {
      // Set before the wait, so finish() is called once and later audio is no longer fed.
      transcribed = true;
      TranscriptResult outcome;
      if (in_place) {
        outcome = transcription->finish();
      } else {
        // The strand runs work in the order it was queued, so finish() starts only after every
        // piece posted earlier has been fed.
        outcome = co_await asio::co_spawn(sequence, finish_transcription(transcription), asio::use_awaitable);
      }
      std::lock_guard lock(mutex);
      if (DictationRecord* r = find(id)) r->outcome = result_object(outcome, received);
      if (!outcome && script->on_failure) script->on_failure(id, outcome.error().message);
    };
    // Messages live in named locals: g++ 12 mishandles temporaries inside co_await.
    const std::string ready_text = R"({"type":"ready"})";
    const std::string hello_text = R"({"type":"hello"})";
    const websocket::ping_data no_payload;
    ws.text(true);
    if (script->first == DictationScript::First::Ready) {
      co_await ws.async_write(asio::buffer(ready_text), asio::as_tuple(asio::use_awaitable));
    } else if (script->first == DictationScript::First::Hello) {
      co_await ws.async_write(asio::buffer(hello_text), asio::as_tuple(asio::use_awaitable));
    } else if (script->first == DictationScript::First::Ping) {
      co_await ws.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string payload = beast::buffers_to_string(buffer.data());
      if (ws.got_binary()) {
        {
          std::lock_guard lock(mutex);
          DictationRecord* r = find(id);
          if (!r) co_return;
          // Recorded before the check below, so audio sent after "finish" shows in the record
          // though it is not transcribed or billed.
          if (script->keep_audio) {
            r->frames.push_back(payload.size());
            r->audio += payload;
          }
        }
        if (transcribed) continue;  // audio after "finish" has no place in the transcript
        received += payload.size();
        if (in_place) {
          transcription->feed(payload);
        } else {
          // The task owns its bytes: feed() takes only a view, and the payload ends with this pass
          // of the loop.
          asio::post(sequence, [transcription, piece = std::move(payload)] { transcription->feed(piece); });
        }
        continue;
      }
      bool finish = false;
      {
        std::lock_guard lock(mutex);
        DictationRecord* r = find(id);
        if (!r) co_return;
        r->texts.push_back(payload);
        // Only this exact text counts; the same JSON with other spacing is recorded and otherwise
        // ignored.
        if (payload == R"({"type":"finish"})") {
          r->finished = true;
          finish = true;
          if (script->on_event) script->on_event(id, "finish");
        }
      }
      if (!finish) continue;
      // A second "finish" skips decoding and is answered from the stored outcome.
      if (!transcribed) co_await transcribe();
      json result;
      {
        std::lock_guard lock(mutex);
        DictationRecord* r = find(id);
        if (!r) co_return;
        result = complete_result(*r);
      }
      if (script->close_after_finish) {
        // Drops the connection without a closing handshake, like a service that goes away:
        // the connection's stream is destroyed when this returns.
        co_return;
      }
      if (script->ping_before_result) co_await ws.async_ping(no_payload, asio::as_tuple(asio::use_awaitable));
      if (script->result_delay.count() > 0) {
        co_await pause(script->result_delay);
      }
      result["type"] = "result";
      ws.text(true);
      const std::string result_text = result.dump();
      co_await ws.async_write(asio::buffer(result_text), asio::as_tuple(asio::use_awaitable));
    }
    // Reached when reading fails or the client closes. If no audio arrived, no outcome is stored
    // and a GET keeps saying "recording".
    if (!transcribed && received > 0) co_await transcribe();
  }
};

// Keeps plain pointers to all three arguments, so they must outlive this object and any stream
// still running.
Dictations::Dictations(DevService& service, DictationScript& script, Engine& engine)
    : impl_(std::make_shared<Impl>()) {
  impl_->service = &service;
  impl_->script = &script;
  impl_->engine = &engine;
  std::weak_ptr<Impl> weak = impl_;
  service.route("POST", "/desktop/dictations", [weak](const Request& request) {
    auto me = weak.lock();
    return me ? me->create(request, me) : Response{503, "application/json", "{}", {}};
  });
  route_upgrade(service, "/desktop/stream/", [weak](TlsStream& tls, UpgradeRequest& request) -> asio::awaitable<void> {
    auto me = weak.lock();
    // The locked pointer lives in this coroutine's frame and keeps the state alive until the
    // stream ends.
    if (me) co_await me->stream(tls, request);
  });
}

// Returns copies, so the caller can inspect them without the lock while streams go on changing the
// originals.
std::vector<DictationRecord> Dictations::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::optional<DictationRecord> Dictations::record(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  if (auto* r = impl_->find(id)) return *r;
  return std::nullopt;
}

std::optional<DictationRecord> Dictations::last() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->records.empty()) return std::nullopt;
  return impl_->records.back();
}

void Dictations::add_existing(const std::string& id, json result) {
  {
    std::lock_guard lock(impl_->mutex);
    DictationRecord record;
    record.id = id;
    record.result = std::move(result);
    impl_->records.push_back(std::move(record));
  }
  impl_->add_id_routes(id, impl_);
}

// Runs fn under the lock, so it can change the record in place; an unknown id is ignored without
// calling it.
void Dictations::with(const std::string& id, const std::function<void(DictationRecord&)>& fn) {
  std::lock_guard lock(impl_->mutex);
  if (auto* r = impl_->find(id)) fn(*r);
}

}  // namespace devservice
