#pragma once
// The dictation service as the tests run it: scripted to misbehave per test, and keeping a
// record of every dictation it received. Built into local_service_scripting, which only dev
// builds and the tests link; the service itself is dictation_service.h.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_service/dictation_service.h"
#include "local_service/engines/scripted.h"

namespace local_service {

// What the service answers, read on every request: the settings any service has (see
// DictationSettings), and the misbehaviour a test asks for. A test may change it while the
// service runs.
struct DictationScript {
  // Session request.
  std::chrono::milliseconds create_delay{0};
  unsigned drop_creates = 0;                                      // the first N session requests get no answer at all
  std::optional<std::pair<unsigned, std::string>> create_answer;  // status and body instead of a session
  std::optional<json> max_seconds;                                // absent when empty
  // Builds "stream_url" from the id and the service's wss base ("wss://localhost:<port>");
  // a null result leaves the key out.
  std::function<json(const std::string& id, const std::string& wss_base)> stream_url;
  // Stream.
  std::chrono::milliseconds connect_delay{0};
  bool refuse_stream = false;  // answers the upgrade with 403
  enum class First { Ready, Silence, Hello, Ping } first = First::Ready;
  bool close_after_finish = false;
  std::chrono::milliseconds result_delay{0};
  bool ping_before_result = false;
  bool partials = true;  // as in DictationSettings, like max_audio_bytes to on_failure below
  // Results.
  unsigned transcribing_polls = 0;   // GET answers "transcribing" this many times first
  std::optional<json> final_result;  // instead of the complete transcript
  bool forget_dictations = false;    // GET answers 404
  unsigned delete_status = 204;
  std::size_t max_audio_bytes = DictationSettings{}.max_audio_bytes;
  std::chrono::milliseconds server_timeout = DictationSettings{}.server_timeout;
  unsigned max_under_way = DictationSettings{}.max_under_way;
  std::chrono::milliseconds keep_results = DictationSettings{}.keep_results;
  std::chrono::milliseconds silent_stream = DictationSettings{}.silent_stream;
  std::function<void(const std::string& id, std::string_view event)> on_event;
  std::function<void(const std::string& id, const std::string& sentence)> on_failure;
  // Keeps a record of every dictation (its audio, frame sizes, headers and messages) for
  // tests to read, also after the dictation itself is gone.
  bool keep_audio = true;
};

// Accepts exactly "Bearer <token>" (tests that sign in with a fixed token).
Authorizer bearer_token(std::string token);

struct DictationRecord {
  std::string id;
  json create_body;
  std::string create_authorization;
  std::map<std::string, std::string> stream_headers;  // lower-case names
  std::string audio;
  std::vector<std::size_t> frames;
  std::vector<std::string> texts;  // text messages from the client
  bool finished = false;
  unsigned pings = 0;
  unsigned polls = 0;
  unsigned deletes = 0;
  std::optional<json> result;   // set for ids added by a test
  std::optional<json> outcome;  // the engine's result object, once it has one
};

// The dictation service on `service`, answering as `script` says.
class Dictations {
 public:
  // The script and the engine must outlive this object; `authorized` is asked on every
  // request.
  Dictations(LocalService& service, DictationScript& script, Engine& engine, Authorizer authorized);
  // Abandons the dictations under way and waits for their decoding threads.
  ~Dictations();

  std::vector<DictationRecord> records() const;
  std::optional<DictationRecord> record(const std::string& id) const;
  std::optional<DictationRecord> last() const;
  // A dictation the service already knows (for recovery): GET answers `result` until it is
  // deleted.
  void add_existing(const std::string& id, json result);
  // Updates a dictation's record from any thread.
  void with(const std::string& id, const std::function<void(DictationRecord&)>& fn);
  // Dictations the service holds now (under way, or with a result not yet fetched).
  std::size_t held() const;

  class Hooks;

 private:
  // Declared first: the service calls the hooks until it is gone.
  std::unique_ptr<Hooks> hooks_;
  DictationService service_;
};

// The program's hooks in dev builds: its `settings`, and the switches the real-binary tests
// and the benchmarks set in the environment (a result held back after "finish", streams
// without running guesses). Keeps no record. Lives as long as the program serves.
std::unique_ptr<DictationHooks> program_dictation_hooks(const DictationSettings& settings);

}  // namespace local_service
