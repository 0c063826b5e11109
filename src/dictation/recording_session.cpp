/*
 * Carries one recording from the microphone to its final words. Capture starts before the service
 * session is open, so the audio of the connecting time is buffered, sent first, and followed by
 * live blocks until capture ends. After "finish" the result is awaited on the stream, and polled
 * over HTTP if the stream ends or stays without a result. Stop and cancel are flags on the shared
 * ActiveDictation: stop lets the remaining audio through, cancel abandons the session. The pending
 * id is stored as soon as the service names the dictation, so an interrupted one can be recovered.
 */
#include "dictation/recording_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>

#include "audio/silence_detector.h"
#include "auth/local_service.h"
#include "dictation/capture_feed.h"
#include "dictation/controller.h"
#include "dictation/early_messages.h"
#include "dictation/pending_result.h"
#include "dictation/replacements.h"
#include "dictation/server_key.h"
#include "dictation/speech_models.h"
#include "dictation/warm_start.h"
#include "spine/presentation.h"
#include "spine/service_client.h"

namespace talvira {

using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

constexpr auto kFrameSendLimit = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(12);
constexpr auto kReadyLimit = std::chrono::seconds(10);
// How long past the session's audio limit capture may run, by the clock, before it is told to
// stop.
constexpr auto kCaptureOverrun = std::chrono::seconds(5);
// How often the recording loop looks at cancel, the overrun and the stream's messages, even when
// no audio arrives.
constexpr auto kSessionTick = std::chrono::milliseconds(20);
// Counted from the sending of "finish" and shared by the wait on the stream and the polling after
// it.
constexpr auto kResultDeadline = std::chrono::seconds(95);
constexpr auto kStreamReadWait = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(600);

constexpr const char* kCancelledBeforeSubmission = "Recording cancelled. No audio time was used.";

Task<void> sleep_for(steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple hands the timer's error back as a value instead of throwing it.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Refuses control characters except tab. A line break in the token would otherwise end the
// Authorization header and begin another one.
bool usable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::uint64_t> whole_non_negative(const json& value) {
  // The unsigned case comes first because it also holds numbers too large for a signed 64-bit
  // integer. Negative numbers, fractions such as 60.5 and other JSON types give none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The first message's content, whatever its kind, must be the JSON object {"type":"ready"}.
bool is_ready_message(const StreamMessage& message) {
  if (message.kind == StreamMessage::Kind::Ended) return false;
  auto value = parse_json_strict(message.payload);
  return value && value->is_object() && value->contains("type") && (*value)["type"] == "ready";
}

std::string audio_upload_failure(SendError error) {
  return error == SendError::Timeout ? "Audio upload timed out. This recording was not submitted."
                                     : "Audio upload was interrupted. This recording was not submitted.";
}

// Sends `bytes` in frames of at most 16,000 bytes, each within the frame send limit;
// with `check_cancel` a cancel is looked at before every frame.
Task<std::optional<std::string>> send_frames(RecordingSession& session, std::string_view bytes,
                                             const ActiveDictation* check_cancel) {
  // 40,000 bytes go out as frames of 16,000, 16,000 and 8,000. Empty input sends nothing and
  // counts as success.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
    if (check_cancel && check_cancel->cancelled.load()) co_return std::string(kCancelledBeforeSubmission);
    std::size_t n = std::min(kFrameBytes, bytes.size() - offset);
    auto sent = co_await session.stream->send_binary(std::span<const char>(bytes.data() + offset, n), kFrameSendLimit);
    if (!sent) co_return audio_upload_failure(sent.error());
    // Counted only after the frame was sent, so sent_bytes can be trusted for the session limit
    // and the shortest-recording check.
    session.sent_bytes += n;
  }
  co_return std::nullopt;
}

// Feeds captured bytes (16-bit little-endian samples) to the pause detector; a byte split
// across two blocks waits for its other half.
class PauseWatch {
 public:
  // Zero or fewer seconds leaves the detector out; feed then returns false for any input.
  explicit PauseWatch(int seconds) {
    if (seconds > 0) detector_.emplace(std::chrono::seconds(seconds));
  }
  bool enabled() const { return detector_.has_value(); }
  // True when the recording should end here: a pause after speech, or no speech at all.
  bool feed(std::string_view bytes) {
    // Once a verdict has been reached later audio is ignored, so feed returns true at most once
    // and heard_nothing keeps its answer.
    if (!detector_ || verdict_ != SilenceStop::Verdict::Listening) return false;
    samples_.clear();
    std::size_t i = 0;
    // Blocks of 3 and 5 bytes show the carry: the first yields one sample and keeps its third
    // byte; the second joins that byte with its own first one and then yields two more samples,
    // with nothing left over.
    if (carry_ && !bytes.empty()) {
      samples_.push_back(
          static_cast<std::int16_t>(static_cast<std::uint8_t>(*carry_) | (static_cast<std::uint8_t>(bytes[0]) << 8)));
      carry_.reset();
      i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2) {
      // The low byte comes first: 0x34 followed by 0x12 is the sample 0x1234. The unsigned casts
      // keep a negative char from spreading its sign bits over the high byte.
      samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                   (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
    if (i < bytes.size()) carry_ = bytes[i];
    verdict_ = detector_->feed(std::span<const std::int16_t>(samples_));
    return verdict_ != SilenceStop::Verdict::Listening;
  }
  bool heard_nothing() const { return verdict_ == SilenceStop::Verdict::NoSpeech; }

 private:
  std::optional<SilenceStop> detector_;
  SilenceStop::Verdict verdict_ = SilenceStop::Verdict::Listening;
  std::vector<std::int16_t> samples_;
  std::optional<char> carry_;
};

// Closes the capture channel when the session ends, so a capture thread still running
// never waits for a reader that has gone.
struct FeedCloser {
  std::shared_ptr<CaptureFeed> feed;
  ActiveDictationHandle active;
  ~FeedCloser() {
    // Runs on every way out of the session, failures included. Stop is raised first, so the
    // capture thread is already told to end when its channel closes.
    active->stop.exchange(true);
    feed->stop();
  }
};

}  // namespace

json session_request_body(const Settings& settings, const std::string& request_id, const std::string& server_key) {
  json body{{"client", json{{"arch", "x86_64"}, {"os", "linux"}, {"version", "0.1.3"}}},
            {"language", settings.language},
            {"request_id", request_id}};
  // Engine and vocabulary are sent to the local service only. An engine setting other than
  // "server" or "whisper" falls back to the built-in engine.
  if (settings.service != "local") return body;
  json engine{{"kind", "builtin"}};
  if (settings.local_engine == "server") {
    engine = json{{"kind", "server"}, {"url", settings.server_url}, {"model", settings.server_model}};
    // The key is left out rather than sent empty when there is none.
    if (!server_key.empty()) engine["key"] = server_key;
  } else if (settings.local_engine == "whisper") {
    engine = json{{"kind", "whisper"}, {"model", settings.local_model}, {"idle_minutes", settings.model_idle_minutes}};
  }
  body["engine"] = std::move(engine);
  if (!settings.vocabulary.empty()) body["vocabulary"] = settings.vocabulary;
  return body;
}

std::string dictation_path_segment(const std::string& id) {
  // Ids are used as they are; anything that would change the request's path is escaped.
  std::string out = boost::urls::encode(id, boost::urls::unreserved_chars);
  // Dots are unreserved, so encode leaves them alone, yet a segment of "." or ".." would be
  // resolved away as a path step. An id such as "a/b" has already become "a%2Fb" above.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::uint64_t session_limit_bytes(const json& response) {
  std::uint64_t seconds = 120;
  if (response.is_object() && response.contains("max_seconds")) {
    // A limit of 60 is kept, 0 is raised to 1 and 500 is lowered to 120; a missing value or one
    // that is no whole number leaves 120.
    if (auto whole = whole_non_negative(response["max_seconds"])) seconds = std::clamp<std::uint64_t>(*whole, 1, 120);
  }
  return seconds * kBytesPerSecond;
}

std::uint64_t allowance_cap_bytes(const std::optional<json>& quota) {
  std::uint64_t seconds = 120;
  // Unlike the session limit, 0 stays 0 here, and the caller refuses to record on it. 45 remaining
  // seconds give 45, 300 give 120, and an unknown quota gives the full 120.
  if (quota && quota->is_object() && quota->contains("dictation_remaining_seconds")) {
    if (auto whole = whole_non_negative((*quota)["dictation_remaining_seconds"]))
      seconds = std::min<std::uint64_t>(*whole, 120);
  }
  return seconds * kBytesPerSecond;
}

Result<StreamAddress> check_stream_url(const json& stream_url, const std::string& api_base_url,
                                       const std::string& dictation_id) {
  if (!stream_url.is_string()) return fail("Missing recording connection.");
  const std::string text = stream_url.get<std::string>();
  // A fragment is allowed and never looked at: it does not travel in the request.
  auto url = boost::urls::parse_uri(text);
  if (!url) return fail("Invalid recording connection.");
  auto api = boost::urls::parse_absolute_uri(api_base_url);
  // The bearer token is sent to this address, so it must use TLS, name the same host as the API
  // and carry exactly the path of this dictation. The encoded forms are compared, with the id
  // escaped in the same way as in the other requests.
  const bool verified = api && url->scheme() == "wss" && url->encoded_host() == api->encoded_host() &&
                        url->encoded_path() == "/desktop/stream/" + dictation_path_segment(dictation_id) &&
                        !url->has_query() && !(url->has_userinfo() && !url->encoded_user().empty());
  if (!verified) return fail("The recording connection could not be verified.");
  StreamAddress address;
  address.host = std::string(url->host());
  // An empty port ("wss://host:/…") names the default one, as a missing port does.
  address.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "443";
  address.target = std::string(url->encoded_path());
  if (address.host.empty() || address.target.empty()) return fail("Could not open a recording connection.");
  return address;
}

Result<std::string> interpret_result(const json& result) {
  const bool is_object = result.is_object();
  if (is_object && result.contains("state") && result["state"] == "complete") {
    // A complete result without text is reported as expired rather than as an empty transcript.
    if (result.contains("text") && result["text"].is_string() && !result["text"].get<std::string>().empty()) {
      return result["text"].get<std::string>();
    }
    return fail("The result has expired. Start a new dictation.");
  }
  // Anything not complete is judged by its code; a missing code, or one not listed below, gets the
  // general sentence at the end.
  std::string code =
      is_object && result.contains("code") && result["code"].is_string() ? result["code"].get<std::string>() : "";
  if (code == "no_speech")
    return fail("No speech was detected. Try speaking closer to your microphone. No audio time was used.");
  if (code == "quota_exceeded") return fail("Your audio allowance is used up. Upgrade or wait until it resets.");
  // The transcription engine's own reasons: each tells the user what to change, where
  // "try again" alone would be tried again forever.
  if (code == "unsupported_language") return fail(std::string(kEngineLanguageFailure));
  if (code == "engine_unavailable") return fail(std::string(kEngineUnavailableFailure));
  if (code == "engine_model") return fail(std::string(kEngineModelFailure));
  if (code == "engine_rejected") return fail(std::string(kEngineRejectedFailure));
  if (code == "engine_address") return fail(std::string(kEngineAddressFailure));
  if (code == "engine_key") return fail(std::string(kEngineKeyFailure));
  if (code == "engine_unreachable") return fail(std::string(kEngineUnreachableFailure));
  if (code == "engine_timeout") return fail(std::string(kEngineTimeoutFailure));
  return fail("This dictation could not finish. No audio time was used. Please try again.");
}

Result<std::string> transcript_words(const std::string& text, const Settings& settings) {
  auto blank = [](const std::string& t) { return t.find_first_not_of(" \t\r\n") == std::string::npos; };
  std::string words = apply_replacements(text, settings.replacements);
  // Fails only when the replacements removed all the words, for example "um" with "um" replaced by
  // nothing. Text that was blank to begin with passes through.
  if (blank(words) && !blank(text)) return fail(std::string(kNothingLeftFailure));
  return words;
}

Task<void> cancel_remote_dictation(App& app, std::string dictation_id, std::string token) {
  // The function is copied out of the registry, so replacing the services while the request is
  // under way does not pull it from under this coroutine. The answer is ignored: callers go on in
  // the same way whether the cancel arrived or not.
  auto request = dictation_services(app).service_request;
  std::string method = "DELETE";
  std::string path = "/desktop/dictations/" + dictation_path_segment(dictation_id);
  (void)co_await request(app, std::move(method), std::move(path), token, std::nullopt);
}

Task<Result<json>> poll_dictation_result(App& app, std::string dictation_id, steady_clock::time_point deadline,
                                         ActiveDictationHandle active) {
  DictationServices services = dictation_services(app);
  // The pause sits in the loop's step, so each continue below waits 600 ms before the next try,
  // while the first try starts at once.
  for (;; co_await sleep_for(kPollInterval)) {
    // Checked before any request, so a caller that arrives with its deadline already passed gets
    // this failure without another round trip.
    if (steady_clock::now() >= deadline) {
      co_return fail(
          "The result could not be delivered yet. Use Recover last result before starting another recording.");
    }
    if (active->cancelled.load()) co_return fail("Result recovery cancelled. Reopen the app to check this recording.");
    auto token = co_await services.access_token(app);
    // A missing token, an unsent request or an unreadable answer may pass, so each is retried
    // until the deadline; a 404 is final.
    if (!token) continue;
    std::string method = "GET";
    std::string path = "/desktop/dictations/" + dictation_path_segment(dictation_id);
    HttpResponse answer =
        co_await services.service_request(app, std::move(method), std::move(path), *token, std::nullopt);
    if (!answer.sent()) continue;
    if (answer.status == 404) {
      co_return fail("This recording is no longer available for this account. Discard it to start again.");
    }
    auto value = read_service_json(answer);
    if (!value) continue;
    if (value->is_object() && value->contains("state")) {
      const json& state = (*value)["state"];
      // Only these states mean the service is still at work. Any other answer, failed ones
      // included, goes back as it is for the caller to interpret.
      if (state == "queued" || state == "transcribing" || state == "recording") continue;
    }
    co_return *value;
  }
}

Task<Result<RecordingSession>> open_recording_session(App& app, std::string token, ActiveDictationHandle active,
                                                      Settings settings) {
  DictationServices services = dictation_services(app);
  // Read while the microphone already records; a store that will not give the key leaves
  // the dictation to go on without one (a server that needs none still answers).
  std::string server_key;
  // Carried into the session so that a later refusal of the key can be explained by the store that
  // did not give it.
  bool server_key_unreadable = false;
  if (settings.service == "local" && settings.local_engine == "server") {
    auto key = co_await read_server_key(app);
    if (key) server_key = std::move(*key);
    else if (key.error() == kServerKeyNotUsable) co_return fail(key.error());
    else server_key_unreadable = true;
  }
  // While the chosen hub model downloads (or is not on this computer) the light engine
  // writes the dictation; the next one after the download uses the model.
  Settings asked = settings;
  if (co_await model_stand_in(app, settings, token)) asked.local_engine = "builtin";
  const json body = session_request_body(asked, active->request_id, server_key);
  const std::string method = "POST";
  const std::string path = "/desktop/dictations";
  HttpResponse answer = co_await services.service_request(app, method, path, token, body);
  // One more try, unless the failure came with a refused loopback port. The body is the same, so
  // both tries carry the same request_id.
  if (!answer.sent() && !answer.refused_loopback_port) {
    // The service on this computer may have ended since the last dictation: it is started
    // again before the second try (the microphone keeps recording meanwhile).
    if (chosen_service(app).service == "local") {
      auto starting = ensure_local_service(app);
      if (Status started = co_await std::move(starting); !started) co_return fail(started.error());
    }
    answer = co_await services.service_request(app, method, path, token, body);
  }
  if (!answer.sent()) co_return fail(unanswered_sentence(answer));
  auto response = read_service_json(answer);
  if (!response) co_return fail(response.error());
  if (!response->is_object() || !response->contains("id") || !(*response)["id"].is_string()) {
    co_return fail("The service returned an invalid recording session.");
  }
  const std::string id = (*response)["id"].get<std::string>();

  // Stored before any further step, so a crash or a failed connection from here on leaves an id to
  // recover or discard.
  set_pending_result(app, id);

  // The user may have cancelled while the request was out. The service now has a dictation nobody
  // wants, so it is deleted there before the id is forgotten here.
  if (active->cancelled.load()) {
    co_await cancel_remote_dictation(app, id, token);
    set_pending_result(app, std::nullopt);
    publish_dictation_state(app, json{{"phase", "idle"}});
    co_return fail(kCancelledBeforeSubmission);
  }

  // A response without stream_url is passed on as null, which the check turns into its own failure
  // sentence.
  auto address = check_stream_url(response->contains("stream_url") ? (*response)["stream_url"] : json(nullptr),
                                  chosen_service(app).api_base_url, id);
  if (!address) co_return fail(address.error());
  if (!usable_header_value(token)) co_return fail("Invalid sign-in credential.");

  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto stream = co_await WebSocketConnection::connect(address->host, address->port, address->target, std::move(headers),
                                                      kConnectLimit);
  if (!stream) {
    if (stream.error() == ConnectError::Timeout) co_return fail("The recording connection timed out.");
    co_await cancel_remote_dictation(app, id, token);
    std::uint16_t port = 0;
    const auto& digits = address->port;
    // from_chars fails on a port that does not fit 16 bits, such as 70000; the general sentence is
    // used then.
    const bool numeric = std::from_chars(digits.data(), digits.data() + digits.size(), port).ec == std::errc{};
    if (stream.error() == ConnectError::CertificateRefused && numeric) co_return fail(refused_on_port(port));
    co_return fail("Could not open the recording connection. Check your connection and firewall.");
  }

  // No audio may go out before the service says it is ready. Silence for ten seconds, an ended
  // stream or any other first message gives the session up.
  auto first = co_await (*stream)->next(kReadyLimit);
  if (!first || !is_ready_message(*first)) {
    (*stream)->close();
    co_await cancel_remote_dictation(app, id, token);
    co_return fail("The recording session was not ready. Please try again.");
  }

  RecordingSession session;
  session.dictation_id = id;
  session.stream = std::move(*stream);
  // The service's own limit, which can be shorter than the allowance the capture started with.
  session.limit_bytes = session_limit_bytes(*response);
  session.sent_bytes = 0;
  session.server_key_unreadable = server_key_unreadable;
  co_return session;
}

Task<SessionOutcome> run_recording_session(App& app, std::string token, ActiveDictationHandle active,
                                           Settings settings) {
  auto executor = co_await asio::this_coro::executor;
  // Read once at the start; a quota that changes during the recording does not move the cap.
  const std::uint64_t cap = allowance_cap_bytes(app.state().quota.get());
  if (cap == 0) co_return SessionFailure{"Your audio allowance is used up. Upgrade or wait until it resets."};

  CaptureChannelPtr channel = make_capture_channel(executor);
  auto feed = std::make_shared<CaptureFeed>(executor, channel);
  // The feed is running before capture begins, so the first blocks already have a reader. The
  // closer comes next, so it covers every return after this point.
  feed->start();
  FeedCloser closer{feed, active};
  dictation_services(app).start_capture(app, settings.microphone, settings.sounds, channel, stop_cell(active));
  // The clock for the overrun check starts here, not when the connection is ready, because the
  // buffered audio counts towards the limit too.
  const auto capture_started = steady_clock::now();
  CaptureEventHandlers handlers(app, active, capture_started, cap / kBytesPerSecond);

  // Opens the session while the feed is being read, and returns it together with the audio
  // gathered meanwhile.
  auto warm = co_await warm_start(app, token, active, settings, *feed, cap, handlers);
  if (!warm) co_return SessionFailure{warm.error()};
  RecordingSession session = std::move(warm->session);
  session.capture_started = capture_started;

  // The audio kept while connecting goes first, in the order it was recorded.
  std::string_view kept(warm->warm_buffer);
  // The buffer was filled before the service's limit was known, so it may be longer than the
  // session allows; the rest is dropped.
  kept = kept.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), session.limit_bytes)));
  // A pause ends the recording in toggle mode and for presses from other programs: a held
  // shortcut ends it by its release.
  const bool held = settings.mode == "hold" && app.state().shortcut_down.load();
  PauseWatch pause(held ? 0 : settings.stop_after_silence_seconds);
  // The pause may already lie in the buffered audio. Stop only ends the capture; what was recorded
  // is still sent.
  if (pause.feed(kept)) active->stop.exchange(true);
  // Cancel is checked before each frame because the loop with its regular check has not started
  // and the buffer can be many frames long.
  if (auto failed = co_await send_frames(session, kept, active.get())) co_return SessionFailure{*failed};
  if (session.sent_bytes >= session.limit_bytes) active->stop.exchange(true);
  EarlyMessages early(app);
  // Gives the memory back for the rest of the session. The view in kept points into this buffer
  // and must not be read after this line.
  warm->warm_buffer.clear();
  warm->warm_buffer.shrink_to_fit();

  std::optional<std::string> loop_failure;
  // When capture ended during the connecting time, the buffer was the whole recording and there is
  // nothing more to read.
  if (!warm->capture_ended) {
    auto next_tick = steady_clock::now() + kSessionTick;
    // With a limit of 120 seconds this is 125 seconds after capture began. It catches a capture
    // that delivers too little audio to ever reach the byte limit.
    const auto overrun_at =
        capture_started + std::chrono::seconds(session.limit_bytes / kBytesPerSecond) + kCaptureOverrun;
    for (bool done = false; !done && !loop_failure;) {
      // Returns at the next tick at the latest, so a silent microphone cannot delay the checks
      // below.
      auto event = co_await feed->next(next_tick);
      if (event) {
        if (auto* audio = std::get_if<CaptureAudio>(&*event)) {
          // The inner min keeps the unsigned subtraction from wrapping. With a limit of 1,000
          // bytes and 900 sent, a block of 160 is cut to 100, which then raises stop.
          std::uint64_t room = session.limit_bytes - std::min(session.sent_bytes, session.limit_bytes);
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(audio->bytes.size(), room));
          std::string_view bytes(reinterpret_cast<const char*>(audio->bytes.data()), n);
          if (pause.feed(bytes)) active->stop.exchange(true);
          // No cancel check per frame here: the tick below sees a cancel after the block.
          if (auto failed = co_await send_frames(session, bytes, nullptr)) loop_failure = *failed;
          // Stop does not leave the loop. Blocks still queued are read until capture reports its
          // end, and beyond the limit they are cut to nothing.
          if (session.sent_bytes >= session.limit_bytes) active->stop.exchange(true);
          early.take(*session.stream);
        } else if (std::holds_alternative<CaptureReady>(*event)) {
          handlers.on_ready();
        } else if (auto* level = std::get_if<CaptureLevel>(&*event)) {
          handlers.on_level(level->value);
        } else if (auto* failed = std::get_if<CaptureFailed>(&*event)) {
          loop_failure = failed->message;
        } else {
          handlers.on_stopped();
          done = true;
        }
      } else if (feed->ended()) {
        handlers.on_stopped();  // the channel ended
        done = true;
      }
      auto now = steady_clock::now();
      if (!done && !loop_failure && now >= next_tick) {
        early.take(*session.stream);
        // After a slow send the missed ticks are skipped, not caught up: with a tick due at 100 ms
        // and the time at 190 ms, the next one is due at 190, not 120.
        next_tick = std::max(next_tick + kSessionTick, now);
        if (!active->stop.load() && now > overrun_at) active->stop.exchange(true);
        if (active->cancelled.load()) loop_failure = kCancelledBeforeSubmission;
      }
    }
  }

  if (loop_failure) {
    // The service is told first, so it does not go on waiting for audio that will not come.
    co_await cancel_remote_dictation(app, session.dictation_id, token);
    co_return SessionFailure{*loop_failure};
  }
  // A cancel that came together with the end of capture, after the last tick, is caught here
  // before anything is submitted.
  if (active->cancelled.load()) {
    co_await cancel_remote_dictation(app, session.dictation_id, token);
    set_pending_result(app, std::nullopt);
    co_return SessionFailure{kCancelledBeforeSubmission};
  }
  // Too short, or ended by the pause detector before any speech: nothing is submitted.
  // A recording the user stopped is always submitted; the service says when it held no speech.
  if (session.sent_bytes < kShortestRecordingBytes || pause.heard_nothing()) {
    co_await cancel_remote_dictation(app, session.dictation_id, token);
    set_pending_result(app, std::nullopt);
    const char* why = pause.heard_nothing() ? kNoSpeechHeard : "Hold the shortcut a little longer to record.";
    // The page goes back to idle with a hint and the outcome is a QuietEnd, so a brief press is
    // not reported as a failure.
    publish_dictation_state(app, json{{"phase", "idle"}, {"message", why}});
    co_return QuietEnd{};
  }

  active->mark_stopped();  // when the capture ended without saying so
  publish_dictation_state(app, json{{"phase", "transcribing"}, {"id", session.dictation_id}});
  active->submitted.exchange(true);
  // Whatever came before "finish" is not the result.
  early.take(*session.stream);
  // A send that fails or passes its limit closes the stream; the result is then polled.
  std::string finish = R"({"type":"finish"})";
  (void)co_await session.stream->send_text(std::move(finish), kFrameSendLimit);
  // Taken after the send, so a slow "finish" does not shorten the wait for the result.
  session.deadline = steady_clock::now() + kResultDeadline;

  std::optional<json> result;
  while (!result && steady_clock::now() < session.deadline) {
    // Audio has been submitted by now, so this cancel has its own sentence and no longer promises
    // that no time was used.
    if (active->cancelled.load()) {
      session.stream->close();
      co_await cancel_remote_dictation(app, session.dictation_id, token);
      co_return SessionFailure{"Dictation cancelled. Completed audio may already have used time."};
    }
    // Waits two seconds at most, so a cancel or the deadline is noticed soon even when the service
    // says nothing.
    auto message = co_await early.next(*session.stream, kStreamReadWait);
    if (message && message->kind == StreamMessage::Kind::Ended) break;
    if (message && message->kind == StreamMessage::Kind::Text) {
      auto value = parse_json_strict(message->payload);
      // Other text messages, late partials for example, are skipped and the wait goes on.
      if (value && value->is_object() && value->contains("type") && (*value)["type"] == "result") {
        result = std::move(*value);
        break;
      }
      continue;
    }
    // Pings from the service are answered by the stream itself, with the same payload.
    if (message && message->kind == StreamMessage::Kind::Ping) continue;
    // Reached when the wait passed without a message. Whether the ping went out is not checked;
    // the next read or the deadline settles the matter.
    std::string empty;
    (void)co_await session.stream->send_ping(std::move(empty), kFrameSendLimit);
  }
  session.stream->close();

  if (!result) {
    // Polling gets what remains of the same deadline. If it fails, the pending id stays, so the
    // result can still be recovered later.
    auto polled = co_await poll_dictation_result(app, session.dictation_id, session.deadline, active);
    if (!polled) co_return SessionFailure{polled.error()};
    result = std::move(*polled);
  }
  // The service has given its final answer, whether words or a reason for failure, so there is
  // nothing left to recover.
  set_pending_result(app, std::nullopt);
  auto text = interpret_result(*result);
  if (!text) {
    const bool key_refused = result->is_object() && result->value("code", json()) == "engine_key";
    // The server refused a request that went out without the key, since the store did not give it;
    // the sentence names that cause instead of blaming the key.
    if (key_refused && session.server_key_unreadable)
      co_return SessionFailure{std::string(kEngineKeyUnreadableFailure)};
    co_return SessionFailure{text.error()};
  }
  // The one form of the words from here on: delivered, shown, kept as the last result.
  auto words = transcript_words(*text, settings);
  if (!words) co_return SessionFailure{words.error()};
  (*result)["text"] = *words;
  // Both the words and the text inside the result have the replacements applied, so whoever reads
  // either sees the same transcript.
  co_return Transcript{std::move(*words), std::move(*result), session.dictation_id};
}

}  // namespace talvira
