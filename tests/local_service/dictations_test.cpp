// The service's dictations in-process, over real TLS and WSS: who may use them, how long the
// service holds them, how many it takes at once, and that slow servers and speech decoding
// do not wait for each other.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "local_service/dictations.h"
#include "local_service/engines/http.h"
#include "local_service/engines/pocketsphinx.h"
#include "local_service/engines/scripted.h"
#include "local_service/fake_transcriber.h"
#include "local_service/librivox.h"
#include "local_service/local_service.h"
#include "local_service/stream_client.h"

namespace talvira::testing {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// The token the service is set up with. The refusal test tries a prefix of it and an extension of
// it, so a comparison that stopped early on either side would show.
constexpr const char* kToken = "good-token";

// A running service with one engine and one accepted token, and shortcuts for its dictation
// routes. The engine is held by reference and belongs to the test, which must declare it before
// the Service so that it outlives it. Most tests change `script` after the start and expect the
// next requests to follow the new values.
struct Service {
  // `as_the_program`: the program's kind of service, which keeps no request.
  explicit Service(local_service::Engine& engine, local_service::DictationScript initial = {},
                   bool as_the_program = false)
      : service(as_the_program ? local_service::LocalService(local_service::development_identity())
                               : local_service::LocalService()),
        script(std::move(initial)),
        dictations(service, script, engine, local_service::bearer_token(kToken)) {
    // Started once the dictations are set up on the service, so the first request already finds
    // them.
    port = service.start();
  }
  // Stops the service while `script` and `dictations` still exist; the members go only after this
  // body has run.
  ~Service() { service.stop(); }

  Answer get(const std::string& id, const std::string& token = kToken) {
    return https_request(port, http::verb::get, "/desktop/dictations/" + id, token);
  }
  Answer remove(const std::string& id, const std::string& token = kToken) {
    return https_request(port, http::verb::delete_, "/desktop/dictations/" + id, token);
  }
  // Opens a dictation without streaming to it. It takes up a place until it is removed, which the
  // tests of the cap use to fill the service.
  Answer create(const std::string& token = kToken) {
    return https_request(port, http::verb::post, "/desktop/dictations", token, R"({"language":"en"})");
  }
  // The dictation as GET shows it once complete, or as last seen after about 4 s.
  json wait_complete(const std::string& id) {
    // An empty object has no "state", so the loop always asks at least once. The GETs do more than
    // look: for a stream that ended without "finish" they are what sets off the recovery.
    json result = json::object();
    for (int i = 0; i < 200 && result.value("state", "") != "complete"; ++i, std::this_thread::sleep_for(20ms))
      result = json::parse(get(id).body);
    return result;
  }

  // Declared in the order of construction: `dictations` is given `service` and `script`, so both
  // must come before it.
  local_service::LocalService service;
  local_service::DictationScript script;
  local_service::Dictations dictations;
  std::uint16_t port = 0;
};

// The status of the stream's opening handshake with `token`.
unsigned stream_status(std::uint16_t port, const std::string& id, const std::string& token) {
  namespace beast = boost::beast;
  // The connection lives in this function alone: when it returns, an accepted stream is dropped
  // without a closing handshake.
  boost::asio::io_context io;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, stream_client_detail::client_tls());
  beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  beast::get_lowest_layer(ws).expires_after(30s);
  ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
  // `token` is the whole Authorization value, scheme included. An empty one sends no header at
  // all, which is a different request from one with an empty header.
  if (!token.empty()) {
    ws.set_option(beast::websocket::stream_base::decorator(
        [token](beast::websocket::request_type& r) { r.set(http::field::authorization, token); }));
  }
  beast::websocket::response_type response;
  boost::system::error_code ec;
  // The overload with an error code, because a refused upgrade is an error to Beast and would
  // otherwise throw. The response is filled in either way, so a refusal gives its 401 or 403 and a
  // success its 101.
  ws.handshake(response, "localhost", "/desktop/stream/" + id, ec);
  return response.result_int();
}

// Deterministic bytes in place of speech: the values step by 13 modulo 256, so byte 19 is 247 and
// byte 20 is 4. A shorter result is always the beginning of a longer one, which the test of the
// audio limit relies on. At 32000 bytes per second, 6400 bytes last 200 ms.
std::string some_audio(std::size_t bytes) {
  std::string pcm;
  for (std::size_t i = 0; i < bytes; ++i) pcm += static_cast<char>((i * 13) & 0xff);
  return pcm;
}

// One dictation whose session request carries `body`: created, its audio streamed, finished.
struct Chosen {
  Answer created;
  json result;  // the "result" message; null when the session request was refused
};

// Speaks the protocol by hand instead of through StreamSession, because the session request must
// carry a body of the test's choosing. Failures of the connection throw; a refused session request
// does not, and is left for the caller to judge.
Chosen dictate_with(std::uint16_t port, const json& body, const std::string& pcm) {
  namespace beast = boost::beast;
  Chosen out{https_request(port, http::verb::post, "/desktop/dictations", kToken, body.dump()), nullptr};
  // No dictation was made, so there is no id to stream to and `result` stays null.
  if (out.created.status != 201) return out;
  const std::string id = json::parse(out.created.body).at("id");
  boost::asio::io_context io;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, stream_client_detail::client_tls());
  beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  beast::get_lowest_layer(ws).expires_after(60s);
  ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set(http::field::authorization, std::string("Bearer ") + kToken); }));
  ws.handshake("localhost", "/desktop/stream/" + id);
  beast::flat_buffer ready;
  // The service speaks first. Its opening message is taken off the stream and ignored before any
  // audio is sent.
  ws.read(ready);
  // The kind of frame tells audio from control messages: binary for the samples, text for the JSON
  // "finish" further down.
  ws.binary(true);
  // Pieces of 320 bytes, 10 ms each: 6400 bytes go out as 20 messages. substr() cuts the last
  // piece short when the length is no multiple of 320.
  for (std::size_t at = 0; at < pcm.size(); at += 320) ws.write(boost::asio::buffer(pcm.substr(at, 320)));
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(R"({"type":"finish"})")));
  // Other messages, such as running guesses, are passed over until the result arrives. If the
  // service closes the stream without one, read() throws and the test fails there instead of
  // looping.
  for (;;) {
    beast::flat_buffer message;
    ws.read(message);
    out.result = json::parse(beast::buffers_to_string(message.data()), nullptr, false);
    // is_object() has to come first: value() throws on anything that is not an object, including
    // the discarded value of a failed parse.
    if (out.result.is_object() && out.result.value("type", "") == "result") return out;
  }
}

json server_engine(const std::string& url, const std::string& model, const std::string& key = "") {
  json engine{{"kind", "server"}, {"url", url}, {"model", model}};
  // Without a key the member is left out altogether instead of being sent as an empty string.
  if (!key.empty()) engine["key"] = key;
  return engine;
}

TEST(Dictations, EveryRouteAsksForTheSignedInAppsToken) {
  local_service::ScriptedEngine engine;
  Service s(engine);
  const std::string id = json::parse(s.create().body).at("id");
  struct Case {
    const char* what;
    std::string token;  // the whole header value for the stream, the token for the others
  } cases[] = {
      {"no token", ""},
      {"another token", "other-token"},
      {"a longer token", "good-token-2"},
      {"a shorter token", "good"},
  };
  // All four ways in are tried with each wrong token against a dictation that exists, so a 401
  // cannot be a disguised 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.create(c.token).status, 401u);
    EXPECT_EQ(s.get(id, c.token).status, 401u);
    EXPECT_EQ(s.remove(id, c.token).status, 401u);
    // The condition keeps "no token" meaning no header; otherwise that row would send "Bearer "
    // with nothing behind it.
    EXPECT_EQ(stream_status(s.port, id, c.token.empty() ? "" : "Bearer " + c.token), 401u);
  }
  // The scheme is compared with its capital letter: the right token behind a lower-case "bearer"
  // is refused.
  EXPECT_EQ(stream_status(s.port, id, std::string("bearer ") + kToken), 401u);
  // The refusals changed nothing: the dictation is still there for its owner.
  EXPECT_EQ(s.get(id).status, 200u);
  EXPECT_EQ(stream_status(s.port, id, std::string("Bearer ") + kToken), 101u);
  // The first connection ended when stream_status returned, yet the dictation has had its one
  // stream and takes no other.
  EXPECT_EQ(stream_status(s.port, id, std::string("Bearer ") + kToken), 403u) << "a second stream for one dictation";
}

TEST(Dictations, IdsAre32HexDigitsAndNeverRepeat) {
  local_service::ScriptedEngine engine;
  Service s(engine);
  // None of the 50 dictations is finished or removed, so each keeps its place and the cap has to
  // be above 50.
  s.script.max_under_way = 100;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = json::parse(s.create().body).at("id");
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The set swallows duplicates, so its size at the end equals the number of requests only if no
    // id came twice.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(Dictations, AreHeldOnlyUntilTheirResultIsFetchedOrHasWaitedTooLong) {
  local_service::ScriptedEngine engine;
  // Set up as the program does it, keeping neither audio nor requests, so that what remains
  // afterwards is what the service itself holds on to.
  Service s(engine, local_service::DictationScript{.keep_audio = false}, /*as_the_program=*/true);
  const std::string pcm = some_audio(32000);
  // Each case brings a dictation to its end in a different way and returns its id; the loop below
  // then does one GET. A null `then` means the dictation must be gone by that time.
  struct Case {
    const char* what;
    std::function<std::string(Service&)> run;  // the dictation's id
    json then;                                 // what a GET answers afterwards (null: 404)
  } cases[] = {
      {"result delivered on the stream",
       [&](Service& s) {
         StreamSession session(s.port, kToken, "en");
         session.send(pcm, false);
         session.finish();
         EXPECT_EQ(session.result().value("text", ""), local_service::transcript_for(pcm));
         return session.id;
       },
       nullptr},
      {"result fetched by GET after the stream closed",
       [&](Service& s) {
         // The service closes the stream after "finish" without delivering the result there, which
         // leaves GET as the way to fetch it. That fetch, once complete, also ends the service's
         // hold on the dictation.
         s.script.close_after_finish = true;
         StreamSession session(s.port, kToken, "en");
         session.send(pcm, false);
         session.finish();
         EXPECT_EQ(s.wait_complete(session.id).value("text", ""), local_service::transcript_for(pcm));
         return session.id;
       },
       nullptr},
      {"stream ended without finish: a recovery transcribes what arrived",
       [&](Service& s) {
         StreamSession session(s.port, kToken, "en");
         session.send(pcm, false);
         // Closed without "finish": the polling that follows asks for a recovery, and its
         // transcript must cover every byte sent before the break.
         session.close();
         EXPECT_EQ(s.wait_complete(session.id).value("text", ""), local_service::transcript_for(pcm));
         return session.id;
       },
       nullptr},
      {"result never fetched",
       [&](Service& s) {
         s.script.close_after_finish = true;
         s.script.keep_results = 300ms;
         StreamSession session(s.port, kToken, "en");
         session.send(pcm, false);
         session.finish();
         // Twice the 300 ms a result is kept, so by the GET it has been dropped without anyone
         // having seen it.
         std::this_thread::sleep_for(600ms);
         return session.id;
       },
       nullptr},
      {"result not yet fetched",
       [&](Service& s) {
         s.script.close_after_finish = true;
         StreamSession session(s.port, kToken, "en");
         session.send(pcm, false);
         session.finish();
         // Time for the engine to finish, without a GET in between: the one in the loop must be
         // the first fetch and still find the result. The 32000 bytes are one second, hence one
         // billed second.
         std::this_thread::sleep_for(300ms);
         return session.id;
       },
       json{{"state", "complete"}, {"text", local_service::transcript_for(pcm)}, {"billed_seconds", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one service, so what the previous one changed must be undone. A fresh script
    // brings back the default for the audio as well, which is why it is turned off again on the
    // next line.
    s.script = local_service::DictationScript{};
    s.script.keep_audio = false;
    const std::string id = c.run(s);
    const Answer after = s.get(id);
    if (c.then.is_null()) {
      EXPECT_EQ(after.status, 404u) << after.body;
      // Counts the whole service and not this id alone, so a dictation left over from an earlier
      // case would show here too.
      EXPECT_EQ(s.dictations.held(), 0u);
    } else {
      EXPECT_EQ(json::parse(after.body), c.then);
    }
  }
  // The program's kind of service leaves no trace of the cases in its records either, neither of
  // the dictations nor of the requests.
  EXPECT_TRUE(s.dictations.records().empty());
  EXPECT_TRUE(s.service.requests().empty());
}

TEST(Dictations, AnIdleServiceDropsResultsNobodyFetched) {
  local_service::ScriptedEngine engine;
  Service s(engine,
            local_service::DictationScript{.close_after_finish = true, .keep_results = 300ms, .keep_audio = false});
  StreamSession session(s.port, kToken, "en");
  session.send(some_audio(32000), false);
  session.finish();
  session.close();
  bool dropped = false;
  // Asks held() directly instead of sending a GET, since a request could itself trigger the
  // cleaning up. It waits up to 250 times 20 ms, 5 s, for a result that is kept 300 ms.
  for (int i = 0; i < 250 && !dropped; ++i, std::this_thread::sleep_for(20ms)) dropped = s.dictations.held() == 0;
  EXPECT_TRUE(dropped) << "the transcript stayed in memory with no request to sweep it";
}

// An engine that fails the hard way: it throws when fed (as an allocation failure would) or
// when finishing.
class ThrowingEngine final : public local_service::Engine {
 public:
  // Where the exception comes from. Both places lie outside begin(), so the dictation has started
  // normally when the engine breaks.
  enum class At { Feed, Finish };
  explicit ThrowingEngine(At at) : at_(at) {}
  std::unique_ptr<local_service::Transcription> begin(const local_service::TranscriptionRequest&) override {
    struct Throws final : local_service::Transcription {
      At at;
      explicit Throws(At a) : at(a) {}
      void feed(std::string_view) override {
        // Feeding fails on the first piece of audio, while the client is still sending. With
        // At::Finish the audio is accepted and ignored, and the failure comes after "finish".
        if (at == At::Feed) throw std::bad_alloc();
      }
      local_service::TranscriptResult finish() override { throw std::runtime_error("the decoder broke"); }
    };
    return std::make_unique<Throws>(at_);
  }

 private:
  At at_;
};

TEST(Dictations, AnEngineThatThrowsFailsTheDictationAndTheStreamIsTornDown) {
  // Both failures must look the same to the client: a result message with state "failed" and code
  // "engine_failed", not a connection that simply breaks off.
  for (auto at : {ThrowingEngine::At::Feed, ThrowingEngine::At::Finish}) {
    SCOPED_TRACE(at == ThrowingEngine::At::Feed ? "throws when fed" : "throws at finish");
    ThrowingEngine engine(at);
    Service s(engine, local_service::DictationScript{.keep_results = 200ms, .keep_audio = false},
              /*as_the_program=*/true);
    std::string id;
    {
      StreamSession session(s.port, kToken, "en");
      id = session.id;
      session.send(some_audio(6400), false);
      session.finish();
      const json result = session.result();
      EXPECT_EQ(result.value("state", ""), "failed") << result;
      EXPECT_EQ(result.value("code", ""), "engine_failed") << result;
    }
    // Whatever is left of the dictation can be deleted and swept without reaching the stream.
    EXPECT_EQ(s.remove(id).status, 204u);
    // Twice the 200 ms a result is kept, so anything the failed dictation left behind is due to be
    // swept by the next request.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.create().status, 201u) << "the service goes on";
    // Just the dictation created on the line above: the failed one is no longer counted.
    EXPECT_EQ(s.dictations.held(), 1u);
  }
}

TEST(Dictations, AStreamPastTheLimitIsClosedWithAReasonAndTheServiceGoesOn) {
  local_service::ScriptedEngine engine;
  Service s(engine, local_service::DictationScript{.max_audio_bytes = 32000});
  StreamSession session(s.port, kToken, "en");
  // One piece of 320 bytes more than the limit, the smallest excess this way of sending can
  // produce.
  session.send(some_audio(32000 + 320), false);
  const auto reason = session.closed_with();
  EXPECT_EQ(reason.code, boost::beast::websocket::close_code::too_big);
  EXPECT_EQ(std::string(reason.reason.c_str()), "The recording is longer than the service accepts.");
  EXPECT_EQ(s.dictations.record(session.id)->audio.size(), 32000u) << "nothing past the limit is kept";
  // The audio within the limit is still there for a recovery, and new dictations are taken.
  EXPECT_EQ(s.wait_complete(session.id).value("text", ""), local_service::transcript_for(some_audio(32000)));
  EXPECT_EQ(s.create().status, 201u);
}

// An engine that counts the decoders it holds (each PocketSphinx one holds about 93 MB).
class CountingEngine final : public local_service::Engine {
 public:
  std::unique_ptr<local_service::Transcription> begin(const local_service::TranscriptionRequest& request) override {
    struct Counted final : local_service::Transcription {
      Counted(std::unique_ptr<local_service::Transcription> inner, std::atomic<int>& live)
          : inner(std::move(inner)), live(live) {
        ++live;
      }
      // Runs on whichever thread drops the transcription while the test polls live(), hence the
      // atomic counter.
      ~Counted() override { --live; }
      void feed(std::string_view pcm) override { inner->feed(pcm); }
      local_service::TranscriptResult finish() override { return inner->finish(); }
      std::unique_ptr<local_service::Transcription> inner;
      // Refers to the engine's own counter, so the engine has to outlive every transcription it
      // handed out. Tests declare it before the Service for that reason.
      std::atomic<int>& live;
    };
    return std::make_unique<Counted>(scripted_.begin(request), live_);
  }
  int live() const { return live_; }

 private:
  local_service::ScriptedEngine scripted_;
  std::atomic<int> live_{0};
};

// True once `done` holds, false when 10 s pass first.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(20ms))
    if (done()) return true;
  // One more look after the last pause, so a condition that came true during it still counts.
  return done();
}

// An app that crashes while recording leaves a stream that ends without "finish": its place
// and its decoder are given back at once, and its audio is kept for the recovery (a GET),
// which waits its turn while every place is taken. Audio too short to be sent is dropped.
TEST(Dictations, AnAbandonedStreamGivesBackItsPlaceAndDecoderAndKeepsItsAudio) {
  // Declared before the service, whose transcriptions count themselves down in this engine when
  // they are destroyed.
  CountingEngine engine;
  Service s(engine, local_service::DictationScript{.keep_audio = false});
  s.script.max_under_way = 2;
  std::vector<std::string> pcm, abandoned;
  // Three streams against two places: if an abandoned one kept its place, the third could not be
  // opened.
  for (std::size_t i = 0; i < 3; ++i) {  // more than the places
    // Lengths of 32000, 32320 and 32640 bytes give every stream its own transcript, so a recovery
    // that mixed them up would show.
    pcm.push_back(some_audio(32000 + 320 * i));
    StreamSession session(s.port, kToken, "en");
    session.send(pcm.back(), false);
    session.close();
    abandoned.push_back(session.id);
    // Waited for within the loop, so that each stream is shown to release its decoder before the
    // next one takes another.
    EXPECT_TRUE(eventually([&] { return engine.live() == 0; })) << "the decoder of stream " << i << " is still held";
  }
  {
    StreamSession too_short(s.port, kToken, "en");
    // 200 ms of audio. It is too little to be worth a recovery, so the dictation itself disappears
    // and GET comes to answer 404.
    too_short.send(some_audio(6400), false);
    too_short.close();
    EXPECT_TRUE(eventually([&] { return s.get(too_short.id).status == 404; }));
  }

  // Both places taken: a recovery is queued until one is free, then transcribes what was kept.
  StreamSession first(s.port, kToken, "en"), second(s.port, kToken, "en");
  EXPECT_EQ(s.create().status, 503u);
  // This GET asks for the recovery and is told it waits, instead of the 503 a new dictation gets.
  // The kept audio does not depend on a place being free.
  EXPECT_EQ(json::parse(s.get(abandoned[0]).body), (json{{"state", "queued"}}));
  first.send(pcm[0], false);
  // Finishing `first` frees one place while `second` stays open, so the three recoveries have to
  // pass through that single place.
  first.finish();
  EXPECT_EQ(first.result().value("state", ""), "complete");
  for (std::size_t i = 0; i < abandoned.size(); ++i) {
    // Billing rounds up to whole seconds: 32000 bytes give (32000 + 31999) / 32000 = 1, and 32320
    // give 64319 / 32000 = 2.
    EXPECT_EQ(s.wait_complete(abandoned[i]), (json{{"state", "complete"},
                                                   {"text", local_service::transcript_for(pcm[i])},
                                                   {"billed_seconds", (pcm[i].size() + 31999) / 32000}}))
        << i;
  }
  // `second` is still open and holds the one decoder left; those of the recoveries are gone.
  EXPECT_TRUE(eventually([&] { return engine.live() == 1; })) << "only the open stream holds a decoder";
}

// An app that hangs while recording sends nothing more but keeps its connection: after a
// silence the stream counts as ended without "finish".
TEST(Dictations, AStreamSilentBeforeFinishEndsAndGivesBackItsPlace) {
  local_service::ScriptedEngine engine;
  Service s(engine, local_service::DictationScript{.keep_audio = false});
  // With a single place, a new dictation can be accepted only after the silent stream has lost its
  // own.
  s.script.max_under_way = 1;
  s.script.silent_stream = 300ms;
  const std::string pcm = some_audio(32000);
  // `hung` stays in scope to the end of the test, so its connection remains open and the silence
  // alone has to end the stream.
  StreamSession hung(s.port, kToken, "en");
  hung.send(pcm, false);
  Answer next;
  // Each try is a real session request. The one that succeeds takes the only place, which is why
  // it is deleted before the recovery is awaited.
  EXPECT_TRUE(eventually([&] { return (next = s.create()).status == 201; }))
      << "the silent stream still holds its place";
  // Its audio waits for the recovery, which takes the place once it is free again.
  if (next.status == 201) s.remove(json::parse(next.body).at("id"));
  EXPECT_EQ(s.wait_complete(hung.id).value("text", ""), local_service::transcript_for(pcm));
}

TEST(Dictations, BeyondTheCapASessionRequestIsAnsweredBusy) {
  local_service::ScriptedEngine engine;
  Service s(engine);
  s.script.max_under_way = 2;
  const Answer first = s.create();
  const Answer second = s.create();
  ASSERT_EQ(first.status, 201u);
  ASSERT_EQ(second.status, 201u);
  // Refused at the session request, before any audio is recorded, with a sentence that can be
  // shown to the user.
  const Answer busy = s.create();
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(json::parse(busy.body),
            (json{{"error", "busy"},
                  {"error_description", "The local service is busy with other dictations. Try again in a moment."}}));
  // A deleted dictation and a transcribed one give their places back.
  s.remove(json::parse(first.body).at("id"));
  // This one takes the place that was just given back; the 503 on the next line shows that the
  // deletion freed exactly one.
  EXPECT_EQ(s.create().status, 201u);
  EXPECT_EQ(s.create().status, 503u);
  s.remove(json::parse(second.body).at("id"));
  // The place freed by deleting `second` is used by a whole dictation. If completing did not
  // return it, the request below would find both taken: one by this dictation, one by the request
  // accepted above.
  ASSERT_EQ(dictate(s.port, some_audio(16000), "en", kToken, false).result.value("state", ""), "complete");
  EXPECT_EQ(s.create().status, 201u);
}

// PocketSphinx for English, the HTTP engine for the language "http": one service with both.
class TwoEngines final : public local_service::Engine {
 public:
  TwoEngines(local_service::Engine& speech, local_service::Engine& server) : speech_(speech), server_(server) {}
  std::unique_ptr<local_service::Transcription> begin(const local_service::TranscriptionRequest& request) override {
    return request.language == "http" ? server_.begin(local_service::TranscriptionRequest{}) : speech_.begin(request);
  }

 private:
  local_service::Engine& speech_;
  local_service::Engine& server_;
};

TEST(Dictations, ASlowServerNeverHoldsTheThreadsThatDecodeSpeech) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u);
  auto sphinx = local_service::PocketSphinxEngine::open();
  ASSERT_TRUE(sphinx);
  // Takes requests but holds back its answers until release(), which stands for a server that is
  // slow for as long as the test needs.
  FakeTranscriber slow({.hold = true});
  // The timeout is longer than the 60 s allowed for the speech below, so the waiting dictations do
  // not fail and free their threads while speech is being tried.
  auto server = local_service::HttpEngine::open({.url = slow.url(), .timeout = 90s});
  ASSERT_TRUE(server);
  TwoEngines engine(**sphinx, **server);
  Service s(engine);
  // More dictations waiting for the server than there are decoding threads.
  std::vector<std::unique_ptr<StreamSession>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<StreamSession>(s.port, kToken, "http"));
    waiting.back()->send(some_audio(16000), false);
    waiting.back()->finish();
  }
  // All three requests must have reached the server before speech starts. Otherwise the speech
  // could slip through ahead of them and the test would show nothing.
  ASSERT_TRUE(slow.wait_for_requests(3, 30s));
  // Run on another thread so that the wait can have a limit: dictate() blocks until its result is
  // there.
  auto spoken = std::async(std::launch::async, [&] { return dictate(s.port, recordings[1].pcm, "en", kToken, false); });
  ASSERT_EQ(spoken.wait_for(60s), std::future_status::ready) << "speech waited for the slow server";
  EXPECT_EQ(spoken.get().result.value("state", ""), "complete");
  // The waiting dictations were only delayed, not lost: once answered, each still delivers its
  // text on its open stream.
  slow.release();
  for (auto& session : waiting) EXPECT_EQ(session->result().value("text", ""), "Hello world.");
}

}  // namespace
}  // namespace talvira::testing

namespace talvira::testing {
namespace {

// The service's own engine, telling the test what each dictation asked of it.
class RecordingEngine final : public local_service::Engine {
 public:
  std::unique_ptr<local_service::Transcription> begin(const local_service::TranscriptionRequest& request) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    return scripted_.begin(request);
  }
  bool decodes_instantly() const override { return true; }
  // Hands out a copy made under the lock, which the test can look through while further dictations
  // begin.
  std::vector<local_service::TranscriptionRequest> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  local_service::ScriptedEngine scripted_;
  std::mutex mutex_;
  std::vector<local_service::TranscriptionRequest> asked_;
};

TEST(Dictations, WithoutAServerTheServicesOwnEngineGetsTheLanguageAndVocabulary) {
  // What a session request says on the left, and the vocabulary the engine must be given on the
  // right. Null counts as absent for both members. An empty entry is dropped, so "kubectl" and ""
  // arrive as "kubectl" alone, and a url that is not even a string does no harm beside the kind
  // "builtin".
  struct Case {
    const char* what;
    json body;
    std::vector<std::string> vocabulary;
  } cases[] = {
      {"no engine, no vocabulary", {{"language", "de"}}, {}},
      {"no engine", {{"language", "de"}, {"vocabulary", {"Talvira", "Grüße aus Köln"}}}, {"Talvira", "Grüße aus Köln"}},
      {"the built-in one, other members ignored",
       {{"language", "de"}, {"engine", {{"kind", "builtin"}, {"url", 5}}}, {"vocabulary", {"kubectl", ""}}},
       {"kubectl"}},
      {"null for either", {{"language", "de"}, {"engine", nullptr}, {"vocabulary", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for every case, so the list checked below holds this case's request and no
    // earlier one.
    RecordingEngine engine;
    Service s(engine);
    const std::string pcm = some_audio(6400);
    const Chosen done = dictate_with(s.port, c.body, pcm);
    EXPECT_EQ(done.result.value("text", ""), local_service::transcript_for(pcm)) << done.result;
    const auto asked = engine.asked();
    // Asked once per dictation; a second begin() would mean a decoder made for nothing.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].language, "de");
    EXPECT_EQ(asked[0].vocabulary, c.vocabulary);
  }
}

TEST(Dictations, EachDictationReachesTheServerItNamesWithItsModelAndKey) {
  RecordingEngine own;
  Service s(own);
  // Each server answers with a text of its own, so the result alone tells which one was reached.
  FakeTranscriber first({.body = R"({"text":"from the first"})"});
  FakeTranscriber second({.body = R"({"text":"from the second"})"});
  // The steps change one thing after another: vocabulary, key, then server, model and no key. They
  // run on one service, where an engine remembered from an earlier step with the wrong key or
  // model would be noticed.
  struct Step {
    FakeTranscriber& server;
    const char* model;
    const char* key;  // empty: none
    std::vector<std::string> vocabulary;
  } steps[] = {
      {first, "whisper-1", "sk-first", {"Talvira"}},
      {first, "whisper-1", "sk-first", {}},     // the same server again
      {first, "whisper-1", "sk-replaced", {}},  // a new key for it
      {second, "large-v3", "sk-second", {"Köln", "kubectl"}},
      {first, "base.en", "", {}},
  };
  std::map<FakeTranscriber*, std::size_t> seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.model) + " " + step.key);
    json body{{"language", "en"}, {"engine", server_engine(step.server.url(), step.model, step.key)}};
    // Left out when empty, so those steps send a session request without the member.
    if (!step.vocabulary.empty()) body["vocabulary"] = step.vocabulary;
    const Chosen done = dictate_with(s.port, body, some_audio(6400));
    EXPECT_EQ(done.result.value("text", ""), &step.server == &first ? "from the first" : "from the second")
        << done.result;
    // The position of this step's request among those its server has received. The last step is
    // the fourth for `first` and so looks at index 3, although `second` was used in between.
    const std::size_t index = seen[&step.server]++;
    ASSERT_TRUE(step.server.wait_for_requests(index + 1, 20s));
    auto request = step.server.requests().at(index);
    const std::string key = step.key;
    // A step without a key must send no credentials at all; in particular the key used earlier for
    // the same server must not turn up again.
    EXPECT_EQ(request.headers["authorization"], key.empty() ? "" : "Bearer " + key);
    // In the multipart form a field's value follows an empty line and ends with CR LF. Matching
    // both ends pins the whole value, so a longer model name would not pass.
    EXPECT_NE(request.body.find("name=\"model\"\r\n\r\n" + std::string(step.model) + "\r\n"), std::string::npos);
    const bool prompt = request.body.find("name=\"prompt\"") != std::string::npos;
    // The vocabulary travels as the "prompt" field, which is left out when there is none instead
    // of being sent empty.
    EXPECT_EQ(prompt, !step.vocabulary.empty());
    if (!step.vocabulary.empty()) {
      EXPECT_NE(request.body.find(step.vocabulary.front()), std::string::npos);
    }
  }
  EXPECT_EQ(first.requests().size(), 4u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_TRUE(own.asked().empty()) << "a dictation for a server went to the service's own engine";
}

TEST(Dictations, AnAddressTheServerEngineCannotUseFailsTheDictationAtFinish) {
  RecordingEngine own;
  Service s(own);
  std::vector<std::string> told;
  // Collects the sentences the service reports for failures, a second way out for the text besides
  // the client's message. Both are checked below.
  s.script.on_failure = [&told](const std::string&, const std::string& sentence) { told.push_back(sentence); };
  struct Case {
    const char* what;
    json engine;
    const char* message;
  } cases[] = {
      {"a key in the clear to another machine",
       server_engine("http://whisper.lan:8080/v1/audio/transcriptions", "m", "sk-private"),
       "The API key would travel unencrypted: use an https:// transcription address for a server on another "
       "machine."},
      {"no address", server_engine("", "whisper-1", "sk-private"), "The transcription address \"\" is not a URL."},
      {"another scheme", server_engine("ftp://127.0.0.1/x", "whisper-1"),
       "The transcription address must start with http:// or https:// and name a host."},
      // Named without the user name and password it carries.
      {"no URL, with a password in it", server_engine("https://alice:hunter2@[::1/v1", "whisper-1"),
       "The transcription address \"https://[::1/v1\" is not a URL."},
      {"no URL, with a password and no scheme", server_engine("alice:hunter2@whisper lan/v1", "whisper-1"),
       "The transcription address \"whisper lan/v1\" is not a URL."},
  };
  // The address is not judged when the session is requested: creation answers 201 and the audio is
  // taken, then the result reports the failure with a code and a sentence naming the reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Chosen done = dictate_with(s.port, json{{"language", "en"}, {"engine", c.engine}}, some_audio(6400));
    EXPECT_EQ(done.created.status, 201u) << done.created.body;
    EXPECT_EQ(done.result.value("state", ""), "failed") << done.result;
    EXPECT_EQ(done.result.value("code", ""), "engine_address");
    EXPECT_EQ(done.result.value("message", ""), c.message);
  }
  // One report for each failed dictation, none missing and none repeated.
  ASSERT_EQ(told.size(), std::size(cases));
  for (const auto& sentence : told) {
    // Neither the key nor the password within an address may appear in a reported sentence, even
    // where the sentence quotes the address.
    EXPECT_EQ(sentence.find("sk-private"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("hunter2"), std::string::npos) << sentence;
  }
  // An unusable server address is an error and not a reason to fall back: the dictation must not
  // quietly go to the service's own engine.
  EXPECT_TRUE(own.asked().empty());
}

// A key becomes the "Authorization" header sent to the server: one with a line break would
// add headers of its own there, so any control character or line separator is refused.
TEST(Dictations, AServerKeyWithAControlCharacterIsRefused) {
  FakeTranscriber server({.body = R"({"text":"fine"})"});
  RecordingEngine own;
  Service s(own);
  struct Case {
    const char* what;
    // A std::string because it can hold a NUL. That row passes its length, 6 + 1 + 3 = 10, since a
    // conversion from the bare literal would stop at the NUL and leave a valid key.
    std::string key;
  } cases[] = {
      {"carriage return and line feed", "sk-one\r\nX-Injected: yes"},
      {"a line feed", "sk-one\nHost: example.com"},
      {"a NUL", std::string("sk-one\0two", 10)},
      {"a tab", "sk-one\ttwo"},
      {"DEL", "sk-one\x7ftwo"},
      {"a C1 control (NEL)", "sk-one\xc2\x85two"},
      {"a line separator", "sk-one\xe2\x80\xa8two"},
      {"a paragraph separator", "sk-one\xe2\x80\xa9two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // dump() escapes line breaks and NUL, so the body is well-formed JSON and the 400 is about the
    // key once decoded, not about the syntax.
    const json body{{"language", "en"}, {"engine", server_engine(server.url(), "whisper-1", c.key)}};
    const Answer answer = https_request(s.port, http::verb::post, "/desktop/dictations", kToken, body.dump());
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(json::parse(answer.body, nullptr, false),
              (json{{"error", "invalid_request"}, {"error_description", local_service::kUnusableApiKey}}));
  }
  // The refusal comes before a dictation is made, so nothing is left to clean up.
  EXPECT_EQ(s.dictations.held(), 0u);
  // A key of printable text, some of it beyond ASCII, is sent as it is.
  const Chosen done =
      dictate_with(s.port, json{{"language", "en"}, {"engine", server_engine(server.url(), "whisper-1", "sk-ü€")}},
                   some_audio(6400));
  EXPECT_EQ(done.result.value("text", ""), "fine") << done.result;
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  EXPECT_EQ(server.requests().at(0).headers["authorization"], "Bearer sk-ü€");
  // Just the accepted key's request: none of the refused ones made the service contact the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Dictations, AMalformedEngineOrVocabularyIsRefusedAndTheLimitsAreCodePoints) {
  local_service::ScriptedEngine engine;
  Service s(engine);
  // Accepted rows are never finished, so they keep their places; a full service would answer 503
  // where 201 is expected.
  s.script.max_under_way = 100;
  auto repeated = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Two and four bytes in UTF-8, one code point each. They separate a limit in code points from
  // one in bytes: 64 of the first are 128 bytes and pass, while 65 are refused for the one code
  // point too many.
  const std::string e_acute = "\u00e9", emoji = "\U0001F600";
  struct Case {
    const char* what;
    // Kept as text and not as json, because the last row depends on how it is written: each emoji
    // becomes two escapes of six characters, so 500 entries of 64 take 500 * 64 * 12 = 384000
    // bytes, three times their UTF-8 size.
    std::string body;  // as sent
    unsigned status;
  } cases[] = {
      {"engine not an object", json{{"engine", "server"}}.dump(), 400},
      {"engine without kind", json{{"engine", json::object()}}.dump(), 400},
      {"an unknown kind", json{{"engine", {{"kind", "cloud"}}}}.dump(), 400},
      {"kind not a string", json{{"engine", {{"kind", 1}}}}.dump(), 400},
      {"server without url", json{{"engine", {{"kind", "server"}, {"model", "m"}}}}.dump(), 400},
      {"server without model", json{{"engine", {{"kind", "server"}, {"url", "http://127.0.0.1/"}}}}.dump(), 400},
      {"url not a string", json{{"engine", {{"kind", "server"}, {"url", 8080}, {"model", "m"}}}}.dump(), 400},
      {"key not a string",
       json{{"engine", {{"kind", "server"}, {"url", "http://127.0.0.1/"}, {"model", "m"}, {"key", 7}}}}.dump(), 400},
      {"vocabulary not an array", json{{"vocabulary", "Talvira"}}.dump(), 400},
      {"an entry not a string", json{{"vocabulary", {"Talvira", 3}}}.dump(), 400},
      {"501 entries", json{{"vocabulary", std::vector<std::string>(501, "x")}}.dump(), 400},
      {"an entry of 65 code points", json{{"vocabulary", {repeated(e_acute, 65)}}}.dump(), 400},
      {"64 two-byte code points", json{{"vocabulary", {repeated(e_acute, 64)}}}.dump(), 201},
      {"500 entries of 64 four-byte code points",
       json{{"engine", server_engine("https://api.example.com/v1/audio/transcriptions", "whisper-1", "sk")},
            {"vocabulary", std::vector<std::string>(500, repeated(emoji, 64))}}
           .dump(),
       201},
      // The same, every code point written as a JSON escape pair: the largest body the app may send.
      {"500 escaped entries",
       json{{"vocabulary", std::vector<std::string>(500, repeated(emoji, 64))}}.dump(-1, ' ', /*ensure_ascii=*/true),
       201},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = https_request(s.port, http::verb::post, "/desktop/dictations", kToken, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      // The whole answer is compared: unlike an unusable key, a malformed member gets no
      // description.
      EXPECT_EQ(json::parse(answer.body), (json{{"error", "invalid_request"}}));
    }
    accepted += c.status == 201 ? 1 : 0;
  }
  // The rows answered 201 are the only dictations the service may hold; counting them in the loop
  // keeps this right when rows are added.
  EXPECT_EQ(s.dictations.held(), accepted) << "a refused request left a dictation behind";
}

}  // namespace
}  // namespace talvira::testing

namespace talvira::testing {
namespace {

// The running guesses among a stream's messages, in order.
std::vector<std::string> guesses_in(const std::vector<Heard>& heard) {
  std::vector<std::string> texts;
  for (const auto& h : heard) {
    // value() needs an object, so the check for one comes first and lets messages of another shape
    // be skipped.
    if (h.message.is_object() && h.message.value("type", "") == "partial") texts.push_back(h.message.value("text", ""));
  }
  return texts;
}

// What every stream with running guesses keeps to: each is a partial message with text,
// never empty, never the same twice in a row, at most one per 200 ms of audio (plus the
// first), and the result comes last, after all of them.
void expect_guessing_rules(const std::vector<Heard>& heard, std::size_t audio_bytes) {
  // An ASSERT that fails in here leaves this function alone and the calling test goes on, so
  // callers need their own care before using back() on an empty list.
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().message.value("type", ""), "result") << "the result is the last message";
  std::string previous;
  std::size_t count = 0;
  // Stops before the last message, the result. Writing i + 1 on the left avoids size() - 1, which
  // would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    const json& m = heard[i].message;
    // Exactly two members, "type" and "text": a guess carries nothing else.
    ASSERT_TRUE(m.is_object() && m.value("type", "") == "partial" && m.size() == 2 && m["text"].is_string()) << m;
    const std::string text = m["text"];
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, previous) << "the same guess twice in a row";
    previous = text;
    ++count;
  }
  // The division comes first, so whole seconds count: 64000 bytes allow 64000 / 32000 * 5 + 1 = 11
  // guesses.
  EXPECT_LE(count, audio_bytes / 32000 * 5 + 1) << "more than one guess per 200 ms";
}

// "heard <n> bytes": the scripted engine's guess, which changes with every piece.
std::string bytes_heard(std::string_view audio) { return "heard " + std::to_string(audio.size()) + " bytes"; }

TEST(Dictations, RunningGuessesGoOutWhileTheAudioArrivesAndTheResultStaysLast) {
  FakeTranscriber server({});
  auto http_engine = local_service::HttpEngine::open({.url = server.url()});
  ASSERT_TRUE(http_engine);
  // Given a function, the scripted engine offers its value as the running guess; the one below,
  // without it, stays silent until the end.
  local_service::ScriptedEngine guessing(bytes_heard);
  local_service::ScriptedEngine silent;
  const std::string pcm = some_audio(2 * 32000);
  struct Case {
    const char* what;
    local_service::Engine& engine;
    // What the service is told and what the client may see are separate columns: guesses need both
    // a willing engine and the setting, and the final text must be the same in either case.
    bool partials;  // the service sends guesses
    bool guessed;
    std::string result;
  } cases[] = {
      {"an engine with guesses", guessing, true, true, local_service::transcript_for(pcm)},
      {"guesses turned off", guessing, false, false, local_service::transcript_for(pcm)},
      {"an engine that tells nothing before the end", silent, true, false, local_service::transcript_for(pcm)},
      {"a transcription server", **http_engine, true, false, "Hello world."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s(c.engine, local_service::DictationScript{.partials = c.partials});
    StreamSession session(s.port, kToken, "en");
    const std::vector<Heard> heard = session.converse(pcm);
    // Also holds for the rows without guesses, where the result has to be the first and last
    // message.
    expect_guessing_rules(heard, pcm.size());
    const std::vector<std::string> guesses = guesses_in(heard);
    EXPECT_EQ(!guesses.empty(), c.guessed) << ::testing::PrintToString(guesses);
    std::size_t previous = 0;
    for (const auto& guess : guesses) {
      // Skips the six characters of "heard "; stoul then stops at the space after the number, so
      // "heard 6400 bytes" gives 6400.
      const std::size_t bytes = std::stoul(guess.substr(6));
      // Strictly growing: each guess covers more audio than the one before, so none is sent late
      // or out of order.
      EXPECT_GT(bytes, previous) << "guesses go with the audio as it arrives";
      EXPECT_LE(bytes, pcm.size());
      previous = bytes;
    }
    EXPECT_EQ(heard.back().message.value("text", ""), c.result) << heard.back().message;
  }
}

// A client that reads nothing until it has finished: the service goes on taking its audio,
// keeps only the newest guess for it, and the result follows the few guesses already on
// their way.
TEST(Dictations, AClientThatDoesNotReadHoldsUpTheNewestGuessOnly) {
  // Guesses far larger than the connection's buffers.
  local_service::ScriptedEngine engine(
      [](std::string_view audio) { return bytes_heard(audio) + std::string(4 << 20, '.'); });
  Service s(engine);
  const std::string pcm = some_audio(4 * 32000);
  StreamSession session(s.port, kToken, "en");
  // Only writes; nothing is read from the stream until rest() below, so the guesses pile up on the
  // service's side.
  session.send(pcm);
  bool all_taken = false;
  for (int i = 0; i < 500 && !all_taken; ++i, std::this_thread::sleep_for(20ms)) {
    // Looks at the service's own record, because asking on the stream would mean reading from it.
    // The wait ends after 500 times 20 ms, 10 s.
    all_taken = s.dictations.record(session.id)->audio.size() == pcm.size();
  }
  EXPECT_TRUE(all_taken) << "the service stopped taking audio while a guess waited for the client";
  session.finish();
  // The first read of this client, after "finish": it collects the guesses that did get out, and
  // the result behind them.
  const std::vector<json> messages = session.rest();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("text", ""), local_service::transcript_for(pcm)) << "the result comes last";
  // 20 guesses were made; only those the buffers held before the client read, and the
  // newest, ever left.
  EXPECT_LE(messages.size() - 1, 4u);
}

TEST(Dictations, TheRunningGuessOfRealSpeechGrowsAndTheResultIsUnchanged) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u);
  auto sphinx = local_service::PocketSphinxEngine::open();
  ASSERT_TRUE(sphinx);
  const Recording& recording = recordings[0];  // 7 s, 22 words
  std::string unguessed;
  {
    Service quiet(**sphinx, local_service::DictationScript{.partials = false});
    unguessed = dictate(quiet.port, recording.pcm, "en", kToken, false).result.value("text", "");
  }
  Service s(**sphinx);
  StreamSession session(s.port, kToken, "en");
  const std::vector<Heard> heard = session.converse(recording.pcm);
  expect_guessing_rules(heard, recording.pcm.size());
  // Asking the decoder for its guess midway must not disturb its state; both runs have to give the
  // same text.
  EXPECT_EQ(heard.back().message.value("text", ""), unguessed) << "the guesses changed the result";
  const std::vector<std::string> guesses = guesses_in(heard);
  // Has to stop the test when it fails, since front() and back() below need a guess to look at,
  // and growth needs more than one.
  ASSERT_GE(guesses.size(), 3u) << ::testing::PrintToString(guesses);
  // The words grow with the speech, and the last guess is nearly the result.
  EXPECT_LT(words_of(guesses.front()).size(), words_of(guesses.back()).size()) << ::testing::PrintToString(guesses);
  const auto result_words = words_of(unguessed);
  // At most a quarter of the words may differ. Multiplying instead of dividing avoids rounding:
  // with 22 words, 5 edits pass (20 <= 22) and 6 do not (24).
  EXPECT_LE(edit_distance(words_of(guesses.back()), result_words) * 4, result_words.size())
      << guesses.back() << " | " << unguessed;
}

}  // namespace
}  // namespace talvira::testing
