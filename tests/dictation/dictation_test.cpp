/*
 * Runs whole dictations through the fixture and checks both ends: the bytes, requests and drops
 * the service recorded, and the phases, messages and delivered text on the client's side. Most
 * tests arrange the service's script or the microphone's, start, let the recording end by a stop
 * command, a limit or the microphone's own end, and then compare the final state exactly. Tests
 * that loop over cases reuse one core, so a case also shows that the one before it left nothing
 * behind that blocks a start. A few plain tests check the pure rules for stream addresses, request
 * bodies, failure codes and allowances. Audio is 16-bit at 16000 samples a second, so 32000 bytes
 * are one second throughout.
 */
#include <cmath>
#include <fstream>

#include "dictation/dictation_fixture.h"
#include "dictation/early_messages.h"
#include "dictation/flooding_stream.h"
#include "dictation/pending_result.h"
#include "dictation/recording_session.h"
#include "support/mute_listener.h"

namespace talvira {
namespace {

using local_service::DictationScript;
using local_service::transcript_for;
using testing::eventually;

class Dictation : public testing::DictationFixture {};

TEST_F(Dictation, HappyPathDeliversTheTranscriptOfExactlyTheAudioRecorded) {
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pending_file()); })) << "no pending file while recording";
  // Read now, because the file is gone once the dictation succeeds; it is compared with the
  // service's record further down.
  auto during = read_pending_result_id(pending_file().parent_path());
  // 700 ms come to about 22400 bytes, which leaves room above the 16000 asserted below on a slow
  // machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(invoke("stop_dictation"));
  json final_state = wait_until_done();

  const std::string produced = microphone.produced();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(during, record->id);
  EXPECT_GE(produced.size(), 16000u);
  EXPECT_EQ(record->audio.size(), produced.size());
  // Compared inside EXPECT_TRUE so that a failure prints the sentence and not both recordings byte
  // by byte.
  EXPECT_TRUE(record->audio == produced) << "the service received other bytes than the microphone produced";
  // 16000 bytes are half a second of audio, the most one frame may carry.
  for (std::size_t frame : record->frames) EXPECT_LE(frame, 16000u);
  EXPECT_EQ(record->texts, std::vector<std::string>{R"({"type":"finish"})"});

  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  EXPECT_EQ(final_state.value("text", ""), transcript_for(produced));
  EXPECT_EQ(final_state.value("id", ""), record->id);
  // Seconds are rounded up: 22400 bytes give (22400 + 31999) / 32000 = 1, and 32001 bytes would
  // give 2.
  EXPECT_EQ(final_state["billed_seconds"], json((produced.size() + 31999) / 32000));
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{transcript_for(produced)});
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
  EXPECT_FALSE(app.state().pending_result_id.get());
  EXPECT_EQ(record->deletes, 0u);

  // Taken from the published events and compared whole, so a phase that is skipped, repeated or
  // out of order fails here even if it was too short to be seen by polling.
  std::vector<std::string> seen = phases();
  std::vector<std::string> expected{"connecting", "recording", "uploading", "transcribing", "success"};
  EXPECT_EQ(seen, expected);
  auto states = shell.events_named("dictation-state");
  EXPECT_EQ(states[1].payload, (json{{"phase", "recording"},
                                     {"max_seconds", 120},
                                     {"request_id", states[0].payload["request_id"]},
                                     {"language", "auto"}}));
  EXPECT_EQ(states[0].payload["request_id"].get<std::string>().size(), 36u);

  // The request names this dictation; the stream carries the bearer header and nothing
  // the client was not asked to add.
  EXPECT_EQ(record->create_body, (json{{"client", {{"arch", "x86_64"}, {"os", "linux"}, {"version", "0.1.3"}}},
                                       {"language", "auto"},
                                       {"request_id", states[0].payload["request_id"]}}));
  // Header names are looked up in lower case. The three absences that follow pin down that the
  // client offers no user agent, subprotocol or extension.
  EXPECT_EQ(record->stream_headers["authorization"], "Bearer test-access-token");
  EXPECT_FALSE(record->stream_headers.contains("user-agent"));
  EXPECT_FALSE(record->stream_headers.contains("sec-websocket-protocol"));
  EXPECT_FALSE(record->stream_headers.contains("sec-websocket-extensions"));
  EXPECT_FALSE(shell.events_named("audio-level").empty());
}

TEST_F(Dictation, SpeechDuringASlowConnectionIsKeptAndSentFirstInOrder) {
  // Recording goes on for about 4 s while the stream needs 3 s to connect, so roughly the first
  // three quarters of the audio must be held back and then sent ahead of the live part.
  script.connect_delay = std::chrono::seconds(3);
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));  // the microphone runs before the stream is ready
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_TRUE(invoke("stop_dictation"));
  json final_state = wait_until_done();
  const std::string produced = microphone.produced();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // More than 96000 bytes, or 3 s. A microphone that had waited for the connection would have had
  // only about 1 s left to record, some 32000 bytes.
  EXPECT_GT(produced.size(), 3u * 32000u);
  EXPECT_TRUE(record->audio == produced) << "received " << record->audio.size() << " of " << produced.size();
  EXPECT_EQ(final_state.value("text", ""), transcript_for(produced));
}

// The stop comes about 1 s into a connection that takes 3 s. The recording must not be thrown away
// for that: the audio kept so far is sent once the stream is ready, followed by finish.
TEST_F(Dictation, AReleaseWhileConnectingSendsTheKeptAudioAndFinishes) {
  script.connect_delay = std::chrono::seconds(3);
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(invoke("stop_dictation"));
  // The short deadline shows that the phase changes on the release itself and does not wait for
  // the slow connection.
  ASSERT_TRUE(wait_for_phase("uploading", std::chrono::seconds(2)));
  json final_state = wait_until_done();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->audio == microphone.produced());
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(final_state.value("phase", ""), "success");
  EXPECT_EQ(phases(), (std::vector<std::string>{"connecting", "recording", "uploading", "transcribing", "success"}));
}

// The service names the limit in max_seconds and the client has to stop at that byte. There is no
// stop command and the microphone has no end of its own, so reaching the limit is what finishes
// each recording.
TEST_F(Dictation, SessionLimitsCutTheAudioAtTheExactByte) {
  struct Case {
    std::optional<json> max_seconds;
    std::uint64_t expected;
  };
  // 30 s are 30 × 32000 = 960000 bytes. Zero still allows one second, 32000 bytes. A value that is
  // absent, negative, fractional or above 120 falls back to 120 s, 3840000 bytes.
  const Case cases[] = {{json(30), 960000},  {json(0), 32000},     {std::nullopt, 3840000},
                        {json(-5), 3840000}, {json(4.5), 3840000}, {json(500), 3840000}};
  // Without burst, the four cases of 120 s would take eight minutes of real time.
  microphone.script.burst = true;
  microphone.script.chunk = 3000;  // never a multiple of the limit: the last chunk is cut
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_seconds ? c.max_seconds->dump() : "absent");
    script.max_seconds = c.max_seconds;
    ASSERT_TRUE(invoke("start_dictation"));
    json final_state = wait_until_done();
    auto record = dictations.last();
    ASSERT_TRUE(record);
    const std::string produced = microphone.produced();
    EXPECT_EQ(record->audio.size(), c.expected);
    // The microphone may have queued more before it noticed the stop, so the service's audio is
    // compared with the beginning of what was produced. In the 32000 case the eleventh chunk
    // starts at byte 30000, and 2000 of its 3000 bytes belong to the recording.
    EXPECT_TRUE(record->audio == produced.substr(0, c.expected));
    EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  }
}

// Ten remaining seconds are 320000 bytes. The burst can reach that while the connection is still
// being delayed by a second, so the cap has to apply to audio that is merely kept, not just to
// audio being sent. Chunk 107 starts at byte 318000 and is cut after 2000 bytes.
TEST_F(Dictation, TheAllowanceStopsTheMicrophoneWhileStillConnecting) {
  app.state().quota.set(json{{"dictation_remaining_seconds", 10}});
  script.connect_delay = std::chrono::seconds(1);
  microphone.script.burst = true;
  microphone.script.chunk = 3000;
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->audio.size(), 320000u);
  EXPECT_TRUE(record->audio == microphone.produced().substr(0, 320000));
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  auto states = shell.events_named("dictation-state");
  ASSERT_GE(states.size(), 2u);
  // The second state is the recording phase. It announces the allowance of 10 s and not the
  // general limit of 120 s.
  EXPECT_EQ(states[1].payload.value("max_seconds", 0), 10);
}

// 6400 bytes are 0.2 s, below the shortest recording of 8000 bytes. This ends as idle with a hint
// and not as an error, no finish is sent, and the service is told to drop the dictation it had
// opened.
TEST_F(Dictation, ARecordingTooShortIsDroppedAtTheService) {
  microphone.script.max_bytes = 6400;  // before the start: the microphone copies its script then
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  EXPECT_EQ(final_state, (json{{"phase", "idle"}, {"message", "Hold the shortcut a little longer to record."}}));
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->finished);
  EXPECT_GE(record->deletes, 1u);
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

// Ten chunks of 800 bytes make 8000, a quarter of a second. The boundary itself counts as long
// enough; compare the test above, where 6400 bytes are dropped.
TEST_F(Dictation, ExactlyTheShortestRecordingIsSubmitted) {
  microphone.script.chunk = 800;
  microphone.script.max_bytes = 8000;
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->audio.size(), 8000u);
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(final_state.value("phase", ""), "success");
}

// Each fault ends in its sentence; before submission the pending result is cleared and the
// service is told to drop the dictation.
TEST_F(Dictation, FaultsEndInTheirSentence) {
  // One fault and the exact sentence it must end in. service_cancel is false in two situations: no
  // dictation was opened at all, or the audio was already submitted and the failure came back as
  // its result.
  struct Case {
    const char* name;
    std::function<void(DictationScript&, testing::ScriptedMicrophone::Script&)> arrange;
    std::string message;
    bool service_cancel;  // a dictation was opened and must be dropped
  };
  auto url = [](std::function<json(const std::string&, const std::string&)> f) {
    return [f](DictationScript& s, auto&) { s.stream_url = f; };
  };
  // Shared by the cases whose address parses but has the wrong scheme, host, dictation id, a query
  // or a user name. An address that is missing or does not parse has its own sentence.
  const std::string not_verified = "The recording connection could not be verified.";
  std::vector<Case> cases{
      {"service error",
       [](auto& s, auto&) {
         s.create_answer = {{403, R"({"error_description":"Your plan does not allow this."})"}};
       },
       "Your plan does not allow this.", false},
      {"no id",
       [](auto& s, auto&) {
         s.create_answer = {{200, R"({"stream_url":"wss://x"})"}};
       },
       "The service returned an invalid recording session.", false},
      {"html body",
       [](auto& s, auto&) {
         s.create_answer = {{500, "<html>"}};
       },
       "The service returned an unexpected response. Please try again.", false},
      {"no network", [](auto& s, auto&) { s.drop_creates = 100; }, "Could not reach Talvira. Check your connection.",
       false},
      {"missing url", url([](auto&, auto&) { return json(nullptr); }), "Missing recording connection.", true},
      {"url not a string", url([](auto&, auto&) { return json(5); }), "Missing recording connection.", true},
      {"not a url", url([](auto&, auto&) { return json("not a url"); }), "Invalid recording connection.", true},
      {"ws", url([](auto& id, auto& base) { return json("ws" + base.substr(3) + "/desktop/stream/" + id); }),
       not_verified, true},
      {"other host", url([](auto& id, auto&) { return json("wss://127.0.0.1:1/desktop/stream/" + id); }), not_verified,
       true},
      {"other id", url([](auto&, auto& base) { return json(base + "/desktop/stream/0123"); }), not_verified, true},
      {"query", url([](auto& id, auto& base) { return json(base + "/desktop/stream/" + id + "?"); }), not_verified,
       true},
      {"user name",
       url([](auto& id, auto& base) { return json("wss://eve@" + base.substr(6) + "/desktop/stream/" + id); }),
       not_verified, true},
      {"stream refused", [](auto& s, auto&) { s.refuse_stream = true; },
       "Could not open the recording connection. Check your connection and firewall.", true},
      {"hello first", [](auto& s, auto&) { s.first = DictationScript::First::Hello; },
       "The recording session was not ready. Please try again.", true},
      {"ping first", [](auto& s, auto&) { s.first = DictationScript::First::Ping; },
       "The recording session was not ready. Please try again.", true},
      {"microphone missing",
       [](auto&, auto& m) { m.open_failure = "No microphone found. Connect a microphone and select it in settings."; },
       "No microphone found. Connect a microphone and select it in settings.", true},
      {"microphone unplugged",
       [](auto&, auto& m) {
         m.fail_after = {{40, "Microphone disconnected. Check your input device and permissions."}};
       },
       "Microphone disconnected. Check your input device and permissions.", true},
      {"microphone fails and the stream is refused",
       [](auto& s, auto& m) {
         s.refuse_stream = true;
         m.open_failure = "Could not start microphone recording.";
       },
       "Could not start microphone recording.", true},
      {"no speech",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "no_speech"}};
       },
       "No speech was detected. Try speaking closer to your microphone. No audio time was used.", false},
      {"expired",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "complete"}, {"text", ""}};
       },
       "The result has expired. Start a new dictation.", false},
      {"quota at the service",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "quota_exceeded"}};
       },
       "Your audio allowance is used up. Upgrade or wait until it resets.", false},
      {"language the engine lacks",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "unsupported_language"}};
       },
       "Dictation is not available in your speaking language. Choose another speaking language in settings. "
       "No audio time was used.",
       false},
      {"engine not reachable",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_unavailable"}};
       },
       "The transcription engine is not available right now. Please try again in a moment. No audio time was used.",
       false},
      {"engine refuses the audio",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_rejected"}};
       },
       "The transcription engine refused this recording. Check how it is set up, for example its API key, then try "
       "again.",
       false},
      {"server address unusable",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_address"}};
       },
       std::string(kEngineAddressFailure), false},
      {"server refuses the key",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_key"}};
       },
       std::string(kEngineKeyFailure), false},
      {"server unreachable",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_unreachable"}};
       },
       std::string(kEngineUnreachableFailure), false},
      {"server too slow",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_timeout"}};
       },
       std::string(kEngineTimeoutFailure), false},
      {"a code the app does not know",
       [](auto& s, auto&) {
         s.final_result = json{{"state", "failed"}, {"code", "engine_failed"}};
       },
       "This dictation could not finish. No audio time was used. Please try again.", false},
  };
  // Both scripts are reset before each fault is arranged, so one fault cannot leak into the next.
  // The cases also depend on each other's clean-up: a pending result left behind would make the
  // next start fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = DictationScript{};
    microphone.script = {};
    microphone.script.max_bytes = 32000;  // the microphone ends by itself after 1 s
    c.arrange(script, microphone.script);
    // The service keeps the records of earlier cases, so the count is needed to show that the last
    // record belongs to this one.
    const auto before = dictations.records().size();
    shell.clear_events();
    ASSERT_TRUE(invoke("start_dictation"));
    json final_state = wait_until_done();
    // The whole object is compared, so an error state that carried an extra field such as a text
    // or an id would fail too.
    EXPECT_EQ(final_state, (json{{"phase", "error"}, {"message", c.message}}));
    EXPECT_FALSE(app.state().pending_result_id.get());
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    auto records = dictations.records();
    if (c.service_cancel) {
      ASSERT_GT(records.size(), before);
      EXPECT_GE(records.back().deletes, 1u);
      EXPECT_FALSE(records.back().finished);
    }
  }
}

// A service that never says "ready", and a stream address that takes the TCP connection
// but never answers the TLS handshake: each waits out its limit (10 s and 12 s), ends in
// its sentence, stops the microphone and drops the dictation at the service.
TEST_F(Dictation, SilentStreamsEndAtTheirLimits) {
  // "localhost" is the service's own host name, so the address passes the stream check;
  // the port is not checked.
  testing::MuteListener mute;
  // Copied into a string that the address function captures by value. That function is stored in
  // the fixture's script, which outlives this local listener.
  const std::string mute_port = mute.port();

  // The first case connects but never hears that the session is ready; the second does not get
  // past TLS. Each has its own sentence, so the two limits cannot be confused.
  struct Case {
    const char* name;
    std::function<void(DictationScript&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no ready message", [](DictationScript& s) { s.first = DictationScript::First::Silence; },
       "The recording session was not ready. Please try again."},
      {"no TLS answer",
       [&](DictationScript& s) {
         s.stream_url = [mute_port](const std::string& id, const std::string&) {
           return json("wss://localhost:" + mute_port + "/desktop/stream/" + id);
         };
       },
       "The recording connection timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = DictationScript{};
    microphone.script = {};
    microphone.script.max_bytes = 60 * 32000;  // only a backstop: the failure must stop it long before
    c.arrange(script);
    const auto before = dictations.records().size();
    shell.clear_events();
    ASSERT_TRUE(invoke("start_dictation"));
    ASSERT_TRUE(wait_for_phase("recording"));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pending_file()); }));
    // Waits up to 30 s, well above the limits of 10 and 12 s, so a loaded machine does not fail
    // the test.
    EXPECT_TRUE(eventually([&] { return state().value("phase", "") == "error"; }, std::chrono::seconds(30)))
        << state().dump();
    // Has to come before wait_until_done. That function joins the microphone's thread, and the
    // join would quietly sit out the 60 s backstop and hide a microphone that was never told to
    // stop.
    EXPECT_TRUE(eventually([&] { return microphone.ended(); }, std::chrono::seconds(5)))
        << "the microphone still runs after the failure";
    json final_state = wait_until_done();
    EXPECT_EQ(final_state, (json{{"phase", "error"}, {"message", c.message}}));
    EXPECT_FALSE(app.state().pending_result_id.get());
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    auto records = dictations.records();
    ASSERT_GT(records.size(), before);
    EXPECT_GE(records.back().deletes, 1u) << "the service was not told to drop the dictation";
    EXPECT_FALSE(records.back().finished);
    // The session never became ready, so none of the audio recorded in the meantime may have been
    // sent.
    EXPECT_TRUE(records.back().audio.empty());
    EXPECT_TRUE(delivered_texts().empty());
  }
}

// An exception from any step (a TLS context or a stream that cannot be built, a failing
// delivery) ends the dictation in the general sentence with the normal clean-up, and the
// next start runs a whole dictation.
TEST_F(Dictation, AnExceptionInAnyStepEndsTheDictationAndTheNextOneRuns) {
  // One step made to throw. The arrange function receives a copy of the services in use and
  // replaces a single entry, so the rest of the dictation runs as usual.
  struct Case {
    const char* name;
    std::function<void(DictationServices&)> arrange;
  };
  const Case cases[] = {
      {"session request",
       [](DictationServices& s) {
         // Captures the previous function as inner before it is overwritten, so the replacement
         // can pass calls on to it.
         s.service_request = [inner = s.service_request](App& app, std::string method, std::string path,
                                                         std::string token, std::optional<json> body) {
           // Opening a session is a POST. Requests with other methods still go through, so
           // clean-up can reach the service.
           if (method == "POST") throw std::runtime_error("no TLS context");
           return inner(app, std::move(method), std::move(path), std::move(token), std::move(body));
         };
       }},
      {"access token",
       [](DictationServices& s) {
         // The co_return after the throw is never reached, but it makes the lambda a coroutine.
         // Without it the exception would leave the call itself and not the returned task.
         s.access_token = [](App&) -> Task<Result<std::string>> {
           throw std::runtime_error("no token store");
           co_return std::string();
         };
       }},
      {"delivery",
       [](DictationServices& s) {
         s.deliver_text = [](App&, const std::string&, const std::string&, const FocusTarget&) -> json {
           throw std::runtime_error("no display");
         };
       }},
  };
  microphone.script.max_bytes = 32000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationServices services = dictation_services(app);
    c.arrange(services);
    // Replaces the services between two dictations, while none is active.
    set_dictation_services(app, services);
    ASSERT_TRUE(invoke("start_dictation"));
    EXPECT_EQ(wait_until_done(std::chrono::seconds(30)),
              (json{{"phase", "error"}, {"message", "This dictation could not finish. Please try again."}}));
    EXPECT_FALSE(is_dictation_active(app));

    // Puts the working services back. The start that follows would be refused if the failed
    // dictation had left a pending result, so its success also checks the clean-up.
    install_services();
    ASSERT_TRUE(invoke("start_dictation"));
    EXPECT_EQ(wait_until_done(std::chrono::seconds(30)).value("phase", ""), "success");
    EXPECT_FALSE(app.state().pending_result_id.get());
  }
}

// The stream address must name this service's host and this dictation; a fragment does
// not travel in the request and is not looked at.
TEST(StreamAddress, IsCheckedAgainstTheServiceAndTheDictation) {
  const std::string api = "https://api.example:8443";
  struct Case {
    std::string url;
    std::optional<std::string> target;  // none: refused
  };
  // A fragment, even an empty one, is cut from the target. A query, another dictation's id, a user
  // name or an address without scheme and host is refused.
  const Case cases[] = {
      {"wss://api.example:8443/desktop/stream/d1", "/desktop/stream/d1"},
      {"wss://api.example:8443/desktop/stream/d1#part", "/desktop/stream/d1"},
      {"wss://api.example:8443/desktop/stream/d1#", "/desktop/stream/d1"},
      {"wss://api.example:8443/desktop/stream/d1?x#part", std::nullopt},
      {"wss://api.example:8443/desktop/stream/d2", std::nullopt},
      {"wss://eve@api.example/desktop/stream/d1", std::nullopt},
      {"/desktop/stream/d1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = check_stream_url(json(c.url), api, "d1");
    // Has to be an ASSERT: below, both the address and the expected target are dereferenced on the
    // strength of this comparison.
    ASSERT_EQ(address.has_value(), c.target.has_value()) << (address ? "" : address.error());
    if (address) {
      EXPECT_EQ(address->target, *c.target);
    }
  }
}

// One lost request is retried and the user sees nothing of it. The case without a network, where
// 100 requests are dropped, shows that the retries end.
TEST_F(Dictation, ASessionRequestLostOnceIsSentAgain) {
  script.drop_creates = 1;
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done().value("phase", ""), "success");
}

// The start command itself succeeds; the refusal comes as the dictation's final state. Neither a
// capture nor a session at the service may have been started by then.
TEST_F(Dictation, NoAllowanceLeftRefusesBeforeTheMicrophoneOpens) {
  app.state().quota.set(json{{"dictation_remaining_seconds", 0}});
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(
      wait_until_done(),
      (json{{"phase", "error"}, {"message", "Your audio allowance is used up. Upgrade or wait until it resets."}}));
  EXPECT_EQ(microphone.started(), 0);
  EXPECT_TRUE(dictations.records().empty());
}

// When the stream closes after finish, the result has to be fetched by asking for it. Two polls
// are answered with still transcribing and the third brings the text, hence exactly three.
TEST_F(Dictation, AClosedStreamAfterFinishFallsBackToPolling) {
  script.close_after_finish = true;
  script.transcribing_polls = 2;
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(final_state.value("text", ""), transcript_for(microphone.produced()));
  EXPECT_EQ(record->polls, 3u);
}

// The result takes 4.5 s and comes over the stream. The client must send at least two pings in
// that time, must not mistake the service's own ping for the result, and must not start polling
// while the stream is alive.
TEST_F(Dictation, WaitingForASlowResultPingsAndKeepsWaiting) {
  script.result_delay = std::chrono::milliseconds(4500);
  script.ping_before_result = true;
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  EXPECT_EQ(final_state.value("phase", ""), "success");
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_GE(record->pings, 2u);
  EXPECT_EQ(record->polls, 0u);
}

// On Wayland nobody can see where the keyboard is, so a result that comes more than 3 s
// after the recording stopped is not typed (the user may be in another window by then);
// it waits in the overlay instead. One that comes at once is typed.
TEST_F(Dictation, OnWaylandAResultComingLateAfterTheStopIsNotTyped) {
  // Sets the session type for this test and restores it on any way out, a failed assertion
  // included. The old value is copied because the pointer from getenv may no longer be valid after
  // setenv, and a variable that was not set before is removed again.
  struct SessionWayland {
    std::optional<std::string> old;
    SessionWayland() {
      if (const char* type = std::getenv("XDG_SESSION_TYPE")) old = type;
      setenv("XDG_SESSION_TYPE", "wayland", 1);
    }
    ~SessionWayland() { old ? (void)setenv("XDG_SESSION_TYPE", old->c_str(), 1) : (void)unsetenv("XDG_SESSION_TYPE"); }
  } wayland;
  DictationServices services = dictation_services(app);
  services.deliver_text = [](App& app, const std::string& text, const std::string& output, const FocusTarget& target) {
    DeliveryDevices devices;
    // The portal's typing as far as time goes: nothing once the deadline has passed.
    devices.type_on_wayland = [](App&, const std::string&, std::optional<std::chrono::steady_clock::time_point> by) {
      return by && std::chrono::steady_clock::now() > *by ? WaylandTyped::TooLate : WaylandTyped::Typed;
    };
    return deliver_text(app, text, output, target, devices);
  };
  set_dictation_services(app, services);
  app.state().settings.with([](Settings& s) { s.output = "insert"; });

  // With no delay the text is typed. After 4.5 s the 3 s since the stop have passed, the device
  // answers TooLate, and the delivery reports late_result with nothing inserted or copied.
  const std::pair<std::chrono::milliseconds, json> cases[] = {
      {std::chrono::milliseconds(0), json{{"inserted", true}, {"copied", false}, {"message", "ready"}}},
      {std::chrono::milliseconds(4500), json{{"inserted", false}, {"copied", false}, {"message", "late_result"}}},
  };
  for (const auto& [delay, expected] : cases) {
    SCOPED_TRACE(delay.count());
    script = DictationScript{};
    script.result_delay = delay;
    microphone.script = {};
    microphone.script.max_bytes = 32000;
    ASSERT_TRUE(invoke("start_dictation"));
    json final_state = wait_until_done();
    ASSERT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
    EXPECT_EQ(final_state["delivery"], expected);
  }
  // Looks at the state left by the last case, the late one, so the order of the cases matters.
  EXPECT_TRUE(is_waiting_for_manual_copy(state())) << "the late text waits in the overlay";
}

// Before finish is sent, a cancel costs nothing: the service drops the dictation, the pending file
// goes and no text is delivered. It is tried both with the stream still connecting and with audio
// already flowing.
TEST_F(Dictation, CancelBeforeSubmissionDropsEverything) {
  struct Case {
    const char* name;
    std::chrono::milliseconds connect_delay;
    const char* wait_phase;
  };
  const Case cases[] = {{"while connecting", std::chrono::milliseconds(1500), "recording"},
                        {"while recording", std::chrono::milliseconds(0), "recording"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.connect_delay = c.connect_delay;
    // phases() reads the published events, so the events of the earlier case have to go before
    // this one is judged.
    shell.clear_events();
    ASSERT_TRUE(invoke("start_dictation"));
    ASSERT_TRUE(wait_for_phase(c.wait_phase));
    // Without a connection delay, waits until the service holds more than 3200 bytes, a tenth of a
    // second, so that the cancel really interrupts a stream in use.
    if (c.connect_delay.count() == 0) {
      ASSERT_TRUE(eventually([&] {
        auto r = dictations.last();
        return r && r->audio.size() > 3200;
      }));
    }
    ASSERT_TRUE(invoke("cancel_dictation"));
    json final_state = wait_until_done();
    EXPECT_EQ(final_state, (json{{"phase", "error"}, {"message", "Recording cancelled. No audio time was used."}}));
    auto record = dictations.last();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->finished);
    EXPECT_GE(record->deletes, 1u);
    EXPECT_FALSE(std::filesystem::exists(pending_file()));
    EXPECT_TRUE(delivered_texts().empty());
    // Uploading is the phase that follows the end of a recording, so seeing it would mean the
    // cancel was handled like a stop.
    for (const auto& phase : phases()) EXPECT_NE(phase, "uploading");
  }
}

// After submission a cancel is different: the audio may already have been counted, so the pending
// id is kept both in the state and in the file, although the service is told to drop the
// dictation. The text itself must not be delivered.
TEST_F(Dictation, CancelWhileTranscribingKeepsThePendingResultAndNeverDelivers) {
  // Leaves 3 s between the transcribing phase and the result, time enough for the cancel to arrive
  // first.
  script.result_delay = std::chrono::milliseconds(3000);
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("transcribing"));
  ASSERT_TRUE(invoke("cancel_dictation"));
  json final_state = wait_until_done();
  EXPECT_EQ(final_state, (json{{"phase", "error"},
                               {"message", "Dictation cancelled. Completed audio may already have used time."}}));
  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_GE(record->deletes, 1u);
  EXPECT_EQ(app.state().pending_result_id.get(), record->id);
  EXPECT_EQ(read_pending_result_id(pending_file().parent_path()), record->id);
  EXPECT_TRUE(delivered_texts().empty());
  // The pending result now blocks the next start.
  EXPECT_EQ(invoke("start_dictation"),
            fail("Recover or discard the pending result before starting another recording."));
}

TEST_F(Dictation, StartChecksComeInOrderAndASecondStartIsHarmless) {
  // A running microphone test refuses the start as the command's own answer, unlike a failure
  // later on, which is published as a state.
  app.state().microphone_test_running = true;
  EXPECT_EQ(invoke("start_dictation"), fail("Finish microphone setup before starting a dictation."));
  app.state().microphone_test_running = false;
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(invoke("start_dictation"));  // already running: nothing happens
  // Clearing is refused as long as a dictation is active. After it has ended, the same command
  // brings the state back to idle and empties the last result.
  EXPECT_EQ(invoke("clear_result"), fail("Finish or cancel your dictation before clearing the result."));
  ASSERT_TRUE(wait_for_phase("recording"));
  ASSERT_TRUE(invoke("stop_dictation"));
  wait_until_done();
  // One session and one capture: the second start answered with success but opened nothing.
  EXPECT_EQ(dictations.records().size(), 1u);
  EXPECT_EQ(microphone.started(), 1);
  EXPECT_TRUE(invoke("clear_result"));
  EXPECT_EQ(state(), (json{{"phase", "idle"}}));
  EXPECT_FALSE(app.state().last_result.get());
}

// Chosen "This computer": the session request names the engine and carries the
// vocabulary, and the words that come back pass through the replacements the dictation
// started with, before they are delivered, shown or kept as the last result.
TEST_F(Dictation, OnThisComputerTheRequestNamesTheEngineAndTheWordsAreReplaced) {
  app.state().settings.with([](Settings& s) {
    s.service = "local";
    s.vocabulary = {"Talvira", "Grüße"};
    s.replacements = {{"tal vira", "Talvira"}, {"um", ""}, {"talvira", "wrong: rules apply once"}};
  });
  script.final_result = json{{"state", "complete"}, {"text", "um I use Tal Vira daily"}, {"billed_seconds", 1}};
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  // Rules changed once the dictation runs are not the ones it started with.
  ASSERT_TRUE(wait_for_phase("recording"));
  // Emptied in the middle of the recording. The replaced text expected below therefore proves that
  // the dictation holds its own copy of the rules.
  app.state().settings.with([](Settings& s) { s.replacements.clear(); });
  json final_state = wait_until_done();

  EXPECT_EQ(final_state.value("text", ""), "I use Talvira daily") << final_state.dump();
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{"I use Talvira daily"});
  EXPECT_EQ(app.state().last_result.get().value().value("text", ""), "I use Talvira daily");
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // The test sets no engine, so builtin is what the settings give by default.
  EXPECT_EQ(record->create_body["engine"], (json{{"kind", "builtin"}}));
  EXPECT_EQ(record->create_body["vocabulary"], (json{"Talvira", "Grüße"}));
}

TEST_F(Dictation, TheWhisperEngineGetsItsModelAndAMissingModelIsSaidSo) {
  app.state().settings.with([](Settings& s) {
    s.service = "local";
    s.local_engine = "whisper";
    // A folder of the user's: asked for as chosen, whatever the service's list says.
    s.local_model = "/opt/models/whisper-small";
  });
  microphone.script.max_bytes = 32000;
  // The service reports a missing model by a code, which the client turns into its own sentence.
  script.final_result = json{{"state", "failed"}, {"code", "engine_model"}};
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", std::string(kEngineModelFailure)}}));
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // The test does not set idle_minutes; 10 is the settings' default. The conversion to plain
  // nlohmann::json makes the comparison independent of the order of the keys.
  EXPECT_EQ(nlohmann::json(record->create_body["engine"]),
            (nlohmann::json{{"kind", "whisper"}, {"model", "/opt/models/whisper-small"}, {"idle_minutes", 10}}));
}

// Both words match the rule and nothing remains. An empty text must not be delivered as a success,
// so the dictation ends in an error of its own.
TEST_F(Dictation, RulesThatRemoveEveryWordEndInTheirSentence) {
  app.state().settings.with([](Settings& s) { s.replacements = {{"um", ""}}; });
  script.final_result = json{{"state", "complete"}, {"text", "um um"}};
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", std::string(kNothingLeftFailure)}}));
  EXPECT_TRUE(delivered_texts().empty());
}

TEST_F(Dictation, TheServerEngineGetsTheStoredKeyAndAnUnreadableKeyIsNamedWhenRefused) {
  app.state().settings.with([](Settings& s) {
    s.service = "local";
    s.local_engine = "server";
    s.server_url = "http://127.0.0.1:9/v1/audio/transcriptions";
    s.server_model = "large-v3";
  });
  // Set after the core was started, so the key has to be read from the store later than setup for
  // it to appear in the request.
  server_key_store->secret = "sk-from-the-store";
  microphone.script.max_bytes = 32000;
  script.final_result = json{{"state", "failed"}, {"code", "engine_key"}};
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", std::string(kEngineKeyFailure)}}));
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // Compared whatever order the service keeps the keys in.
  EXPECT_EQ(nlohmann::json(record->create_body["engine"]),
            (nlohmann::json{{"kind", "server"},
                            {"url", "http://127.0.0.1:9/v1/audio/transcriptions"},
                            {"model", "large-v3"},
                            {"key", "sk-from-the-store"}}));
  EXPECT_FALSE(record->create_body.contains("vocabulary"));

  // A store that will not give the key: the dictation goes on without one, and the
  // server's refusal says where the key went missing.
  app.state().server_key.set(std::nullopt);
  // The service still answers engine_key, as in the first half. The different sentence below can
  // therefore only come from the client remembering that the store refused the read.
  server_key_store->refuse_reads = true;
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", std::string(kEngineKeyUnreadableFailure)}}));
  record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->create_body["engine"].contains("key"));
}

TEST(SessionRequestBody, OnlyTheServiceOnThisComputerHearsOfEngineVocabularyAndKey) {
  const json client{{"arch", "x86_64"}, {"os", "linux"}, {"version", "0.1.3"}};
  // Builds settings that already have a vocabulary and a server engine, but leaves the service at
  // its default. The first case changes nothing and so shows that the hosted service is told none
  // of this.
  auto make = [](std::function<void(Settings&)> change) {
    Settings s;
    s.language = "de";
    s.vocabulary = {"Talvira"};
    s.local_engine = "server";
    s.server_url = "https://api.example.com/v1/audio/transcriptions";
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    Settings settings;
    std::string key;
    std::string body;  // compact, in order
  };
  // Bodies are compared as text, so the order of the fields counts. A key is passed to most cases
  // but may appear only for the server engine, and an empty key or vocabulary leaves its field out
  // instead of sending an empty one.
  const Case cases[] = {
      {"hosted: as ever, whatever else is set", make([](Settings&) {}), "sk-1",
       R"({"client":{"arch":"x86_64","os":"linux","version":"0.1.3"},"language":"de","request_id":"r1"})"},
      {"built in", make([](Settings& s) {
         s.service = "local";
         s.local_engine = "builtin";
       }),
       "sk-1",
       R"({"client":{"arch":"x86_64","os":"linux","version":"0.1.3"},"language":"de","request_id":"r1",)"
       R"("engine":{"kind":"builtin"},"vocabulary":["Talvira"]})"},
      {"server with a key", make([](Settings& s) { s.service = "local"; }), "sk-1",
       R"({"client":{"arch":"x86_64","os":"linux","version":"0.1.3"},"language":"de","request_id":"r1",)"
       R"("engine":{"kind":"server","url":"https://api.example.com/v1/audio/transcriptions","model":"whisper-1",)"
       R"("key":"sk-1"},"vocabulary":["Talvira"]})"},
      {"server without a key or vocabulary", make([](Settings& s) {
         s.service = "local";
         s.vocabulary.clear();
       }),
       "",
       R"({"client":{"arch":"x86_64","os":"linux","version":"0.1.3"},"language":"de","request_id":"r1",)"
       R"("engine":{"kind":"server","url":"https://api.example.com/v1/audio/transcriptions","model":"whisper-1"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_compact(session_request_body(c.settings, "r1", c.key)), c.body) << c.what;
}

// A quiet room's hiss; over it, syllables of a voiced sound (a 150 Hz buzz with its
// harmonics), 200 ms on and 100 ms off, for `speech_ms`.
std::function<std::int16_t(std::uint64_t)> syllables_then_silence(std::uint64_t speech_ms) {
  // Depends on the sample number alone, so each run gives the same signal. The hiss stays between
  // -30 and 30.
  return [speech_ms](std::uint64_t i) -> std::int16_t {
    const auto hiss = static_cast<std::int16_t>((i * 7919) % 61) - 30;
    const std::uint64_t ms = i / 16;
    // 16 samples are a millisecond. With speech_ms = 1500 there are five syllables, starting at 0,
    // 300, 600, 900 and 1200 ms; the last ends at 1400 ms and hiss alone follows.
    if (ms >= speech_ms || ms % 300 >= 200) return hiss;
    const double t = static_cast<double>(i) / 16000.0;
    double v = 0;
    // Harmonic h is weighted by 1/h. The eight weights add up to about 2.72, so after the factor
    // 4000 the value stays below 10900 and fits in 16 bits.
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 150.0 * h * t) / h;
    return static_cast<std::int16_t>(v * 4000 + hiss);
  };
}

TEST_F(Dictation, APauseAfterSpeechEndsAToggleRecordingAndSubmitsIt) {
  app.state().settings.with([](Settings& s) {
    s.mode = "toggle";
    s.stop_after_silence_seconds = 1;
  });
  // No burst here and no stop command: the signal arrives in real time, and the pause after the
  // speech must end the recording. The gaps of 100 ms between syllables are far shorter than the
  // set silence of 1 s and must not end it.
  microphone.script.signal = syllables_then_silence(1500);
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done(std::chrono::seconds(30));
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  const std::string produced = microphone.produced();
  // Ended by itself: after the speech and its pause, well before the 120 s cap.
  EXPECT_GE(produced.size(), 2 * kBytesPerSecond);
  // The last syllable ends at 1.4 s and a second of silence brings that to about 2.4 s, so between
  // 2 and 6 s leaves a margin on both sides.
  EXPECT_LT(produced.size(), 6 * kBytesPerSecond);
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{transcript_for(produced)});
}

TEST_F(Dictation, ARecordingWithNoSpeechEndsByItselfAndNothingIsSubmitted) {
  app.state().settings.with([](Settings& s) { s.stop_after_silence_seconds = 1; });
  // Values from -3 to 3, quieter than the hiss used above. The subtraction is unsigned and wraps
  // below zero; the cast to 16 bits brings back the small negative number.
  microphone.script.signal = [](std::uint64_t i) { return static_cast<std::int16_t>((i * 7919) % 7 - 3); };
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done(std::chrono::seconds(30));
  // Ends as idle with a hint and not as an error, because nothing went wrong.
  EXPECT_EQ(final_state, (json{{"phase", "idle"}, {"message", kNoSpeechHeard}}));
  auto record = dictations.last();
  ASSERT_TRUE(record);
  // The audio did reach a session, but without finish it is not submitted; the service is asked
  // once to drop it.
  EXPECT_TRUE(record->texts.empty()) << "finish was sent";
  EXPECT_EQ(record->deletes, 1u);
  EXPECT_TRUE(delivered_texts().empty());
}

TEST_F(Dictation, WordsRecognisedSoFarReachThePagesWhileRecording) {
  // The guess changes once the service holds 16000 bytes, half a second of audio. Set before the
  // start, so the service finds it from the first audio on.
  partial_words = [](std::string_view audio) { return std::string(audio.size() < 16000 ? "hello" : "hello world"); };
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording"));
  ASSERT_TRUE(eventually([&] { return shell.events_named("dictation-partial").size() >= 2; }));
  ASSERT_TRUE(invoke("stop_dictation"));
  json final_state = wait_until_done();
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  std::vector<json> partials;
  for (const auto& e : shell.events_named("dictation-partial")) partials.push_back(e.payload);
  // Exactly two events, in order: a guess that has not changed is not published to the pages
  // again.
  EXPECT_EQ(partials, (std::vector<json>{{{"text", "hello"}}, {{"text", "hello world"}}}));
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{transcript_for(microphone.produced())});
}

// A service that floods the stream with results and partials while the user speaks: none
// of those results is the transcript, and the pages see a few partials a second.
TEST_F(Dictation, AFloodOfEarlyResultsAndPartialsIsNotTheOutcome) {
  // The service sends results long before finish. The one to be delivered is the result that
  // follows finish, which is why it has a text of its own here.
  testing::FloodingStream flood(service, "the words after finish", 8 * kBytesPerSecond);
  microphone.script.max_bytes = 10 * kBytesPerSecond;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke("start_dictation"));
  json final_state = wait_until_done();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  const auto delivered = delivered_texts();
  ASSERT_EQ(delivered.size(), 1u);
  // A wrong text could be very large, so the comparison is wrapped and at most 100 characters are
  // printed.
  EXPECT_TRUE(delivered[0] == "the words after finish") << delivered[0].substr(0, 100);
  // Without this the test could pass although no early result had ever been sent.
  ASSERT_GT(flood.results_sent(), 0u);
  const auto partials = shell.events_named("dictation-partial");
  // At most one partial for each full interval in the time taken, plus the one that may come right
  // at the start.
  EXPECT_LE(partials.size(), static_cast<std::size_t>(took.count() / kPartialInterval.count()) + 1);
  EXPECT_FALSE(partials.empty());
  std::size_t oversized = 0;
  // Each comparison adds 0 or 1, so this counts the partials longer than the limit.
  for (const auto& e : partials) oversized += e.payload.at("text").get<std::string>().size() > kPartialLimitBytes;
  EXPECT_EQ(oversized, 0u);
}

// The missing token ends the dictation before a capture is started, and the token service's own
// sentence reaches the user unchanged.
TEST_F(Dictation, NotSignedInEndsWithTheTokenSentence) {
  token.reset();
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", "Sign in to connect this computer."}}));
  EXPECT_EQ(microphone.started(), 0);
}

TEST(DictationRules, FailureCodesAndDurations) {
  // The code is derived from the wording of the message, so changing a sentence can change its
  // code. Upper and lower case make no difference, as INPUT DEVICE shows, and a message that fits
  // no other group becomes dictation_failed.
  const std::pair<const char*, const char*> cases[] = {
      {"Recording cancelled. No audio time was used.", "cancelled"},
      {"No speech was detected. Try speaking closer to your microphone. No audio time was used.",
       "microphone_unavailable"},
      {"Check your INPUT DEVICE.", "microphone_unavailable"},
      {"Your audio allowance is used up. Upgrade or wait until it resets.", "quota_exceeded"},
      {"Invalid recording connection.", "network_error"},
      {"Could not reach Talvira. Check your connection.", "network_error"},
      {"Audio upload fell behind. Please try again.", "dictation_failed"},
      // The engine's reasons are failures of the dictation, not of the network or microphone.
      {"Dictation is not available in your speaking language. Choose another speaking language in settings. "
       "No audio time was used.",
       "dictation_failed"},
      {"The transcription engine is not available right now. Please try again in a moment. No audio time was used.",
       "dictation_failed"},
      {"The transcription engine refused this recording. Check how it is set up, for example its API key, then try "
       "again.",
       "dictation_failed"},
      {"The transcription server cannot be reached. Check that it is running, then try again.", "dictation_failed"},
  };
  for (auto [message, code] : cases) EXPECT_EQ(failure_code(message), code) << message;
  // 20 minutes are cut to the cap of 15, which is 900000 ms. Parts of a millisecond are dropped,
  // so 1999 microseconds give 1, and the longest duration the clock type can hold must give the
  // cap and not overflow.
  EXPECT_EQ(capped_duration_ms(std::chrono::minutes(20)), 900000);
  EXPECT_EQ(capped_duration_ms(std::chrono::microseconds(1999)), 1);
  EXPECT_EQ(capped_duration_ms(std::chrono::steady_clock::duration::max()), 900000);
}

// Ten seconds give 320000 bytes and 500 are held to the general 120 s. A value that is missing,
// negative, fractional or a string counts as no allowance known and gives the full limit. Zero is
// taken literally and gives no audio at all, unlike a session's max_seconds of 0, which still
// allows one second.
TEST(DictationRules, AllowanceCap) {
  EXPECT_EQ(allowance_cap_bytes(std::nullopt), 3840000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", 10}}), 320000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", 500}}), 3840000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", -1}}), 3840000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", 2.5}}), 3840000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", "9"}}), 3840000u);
  EXPECT_EQ(allowance_cap_bytes(json{{"dictation_remaining_seconds", 0}}), 0u);
}

}  // namespace
}  // namespace talvira
