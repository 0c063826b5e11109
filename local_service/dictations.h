#pragma once
// The service's dictations (create, get, delete) and the recording stream, scriptable per
// test. The transcript is a function of the exact audio bytes received, so a test can tell
// that every byte arrived, once and in order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/devservice.h"

namespace devservice {

using json = nlohmann::ordered_json;

// "heard <n> bytes <16 hex digits of FNV-1a>"
std::string transcript_for(std::string_view audio);

struct DictationScript {
  // Session request.
  std::chrono::milliseconds create_delay{0};
  unsigned drop_creates = 0;  // the first N session requests get no answer at all
  std::optional<std::pair<unsigned, std::string>> create_answer;  // status and body instead of a session
  std::optional<json> max_seconds;  // absent when empty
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
  // Results.
  unsigned transcribing_polls = 0;  // GET answers "transcribing" this many times first
  std::optional<json> final_result;  // instead of the complete transcript
  bool forget_dictations = false;    // GET answers 404
  unsigned delete_status = 204;
  // Told of each dictation's "created", "finish" and "deleted" (the program prints them for
  // real-binary tests); called with the service's lock held.
  std::function<void(const std::string& id, std::string_view event)> on_event;
};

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
  std::optional<json> result;  // set for ids added by a test
};

class Dictations {
 public:
  Dictations(DevService& service, DictationScript& script);

  std::vector<DictationRecord> records() const;
  std::optional<DictationRecord> record(const std::string& id) const;
  std::optional<DictationRecord> last() const;
  // A dictation the service already knows (for recovery): GET answers `result`.
  void add_existing(const std::string& id, json result);
  // Updates a dictation from any thread.
  void with(const std::string& id, const std::function<void(DictationRecord&)>& fn);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace devservice
