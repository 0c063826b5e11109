// A dictation with the transcription server engine whose stored API key holds a control
// character: the key never reaches the service, and the dictation says why it stopped.
#include "dictation/dictation_fixture.h"
#include "dictation/server_key.h"

namespace talvira {
namespace {

class ServerKeyDictation : public testing::DictationFixture {};

TEST_F(ServerKeyDictation, AStoredKeyWithLineBreaksNeverReachesTheService) {
  app.state().settings.with([](Settings& s) {
    s.service = "local";
    s.local_engine = "server";
    s.server_url = "http://127.0.0.1:9/v1/audio/transcriptions";
    s.server_model = "large-v3";
  });
  server_key_store->secret = "sk-one\r\nX-Injected: yes";
  microphone.script.max_bytes = 32000;
  ASSERT_TRUE(invoke("start_dictation"));
  EXPECT_EQ(wait_until_done(), (json{{"phase", "error"}, {"message", kServerKeyNotUsable}}));
  for (const auto& record : dictations.records())
    EXPECT_EQ(record.create_body.dump().find("X-Injected"), std::string::npos);
}

}  // namespace
}  // namespace talvira
