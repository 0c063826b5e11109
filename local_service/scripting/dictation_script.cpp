/*
 * Steers a dictation service by a script and records what reaches it. The service calls the hooks
 * at each step; they read the script afresh, so a changed script counts from the next call, and
 * note the events in a record found by dictation id. A test reads copies of those records through
 * Dictations, which owns the hooks and the service using them. The program gets the same hooks
 * over a script of their own, with recording off.
 */
#include "local_service/scripting/dictation_script.h"

#include <cstdlib>
#include <mutex>
#include <thread>

namespace local_service {

// The whole header value must match, case included: for the token "abc" only "Bearer abc" passes.
// The header is looked up under its lower-case name, and a request without it is refused.
Authorizer bearer_token(std::string token) {
  return [expected = "Bearer " + std::move(token)](const Request& request) {
    auto it = request.headers.find("authorization");
    return it != request.headers.end() && it->second == expected;
  };
}

// Answers as the script says and keeps the records. Created with its Dictations (or the dev
// program) and dropped after the service; its own lock guards the records, taken after the
// service's.
class Dictations::Hooks : public DictationHooks {
 public:
  explicit Hooks(DictationScript& script) : script_(script) {}

  DictationSettings settings() override {
    DictationSettings settings;
    settings.partials = script_.partials;
    settings.max_audio_bytes = script_.max_audio_bytes;
    settings.server_timeout = script_.server_timeout;
    settings.max_under_way = script_.max_under_way;
    settings.keep_results = script_.keep_results;
    settings.silent_stream = script_.silent_stream;
    settings.on_event = script_.on_event;
    settings.on_failure = script_.on_failure;
    return settings;
  }

  void before_create() override {
    // Blocks the calling thread; `mutex_` is not held meanwhile, so the records stay readable.
    if (script_.create_delay.count() > 0) std::this_thread::sleep_for(script_.create_delay);
  }

  std::optional<Response> answer_create() override {
    std::lock_guard lock(mutex_);
    // Drops come before a scripted answer: with drop_creates at 2 and create_answer set, the first
    // two requests get no answer and the third gets the scripted one.
    if (script_.drop_creates > 0) {
      script_.drop_creates -= 1;
      return Response{0, "", "", {}};  // no answer: the connection is closed
    }
    if (script_.create_answer) {
      return Response{script_.create_answer->first, "application/json", script_.create_answer->second, {}};
    }
    return std::nullopt;
  }

  void created(const std::string& id, const Request& request, const json& body) override {
    // Without a record made here, the later updates for this id find nothing and do nothing.
    if (!script_.keep_audio) return;
    DictationRecord record;
    record.id = id;
    record.create_body = body;
    auto auth = request.headers.find("authorization");
    if (auth != request.headers.end()) record.create_authorization = auth->second;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  void answer_session(const std::string& id, const std::string& wss_base, json& answer) override {
    // Three cases: no function keeps the service's own address, a null result removes the field,
    // and anything else replaces it.
    if (script_.stream_url) {
      json url = script_.stream_url(id, wss_base);
      if (url.is_null()) answer.erase("stream_url");
      else answer["stream_url"] = std::move(url);
    }
    if (script_.max_seconds) answer["max_seconds"] = *script_.max_seconds;
  }

  std::chrono::milliseconds connect_delay() override { return script_.connect_delay; }

  void stream_requested(const std::string& id, const std::map<std::string, std::string>& headers) override {
    // The stream asks this before it decides on refusal, so a refused attempt leaves its headers
    // too, replacing those of an earlier attempt.
    update(id, [&](DictationRecord& r) { r.stream_headers = headers; });
  }

  bool refuse_stream() override { return script_.refuse_stream; }

  Opening opening() override {
    switch (script_.first) {
      case DictationScript::First::Ready:
        return Opening::Ready;
      case DictationScript::First::Silence:
        return Opening::Silence;
      case DictationScript::First::Hello:
        return Opening::Hello;
      case DictationScript::First::Ping:
        return Opening::Ping;
    }
    // Reached only if the script holds a value outside the enumerators above.
    return Opening::Ready;
  }

  void received_audio(const std::string& id, std::string_view piece) override {
    // Pieces of 320 and 160 bytes give frames {320, 160} and 480 bytes of audio. Pieces arriving
    // after "finish" are recorded as well, though they are not transcribed.
    update(id, [&](DictationRecord& r) {
      r.frames.push_back(piece.size());
      r.audio += piece;
    });
  }

  void received_text(const std::string& id, std::string_view text) override {
    update(id, [&](DictationRecord& r) { r.texts.emplace_back(text); });
  }

  void received_finish(const std::string& id) override {
    update(id, [](DictationRecord& r) { r.finished = true; });
  }

  void received_ping(const std::string& id) override {
    update(id, [](DictationRecord& r) { r.pings += 1; });
  }

  bool close_after_finish() override { return script_.close_after_finish; }
  bool ping_before_result() override { return script_.ping_before_result; }
  std::chrono::milliseconds result_delay() override { return script_.result_delay; }

  void transcribed(const std::string& id, const json& outcome) override {
    update(id, [&](DictationRecord& r) { r.outcome = outcome; });
  }

  std::optional<json> final_result() override { return script_.final_result; }

  std::optional<Response> answer_poll(const std::string& id) override {
    // Returns before counting, so polls made while dictations are forgotten use up none of the
    // scripted ones.
    if (script_.forget_dictations) return Response{404, "application/json", R"({"error":"not_found"})", {}};
    std::lock_guard lock(mutex_);
    // A new id starts at zero. With transcribing_polls at 2, polls one and two answer
    // "transcribing" and the third is left to the service. The count is kept apart from the
    // records, so it works with recording off.
    const unsigned polls = ++polls_[id];
    if (DictationRecord* r = find(id)) r->polls += 1;
    if (polls <= script_.transcribing_polls)
      return Response{200, "application/json", R"({"state":"transcribing"})", {}};
    return std::nullopt;
  }

  void deleted(const std::string& id) override {
    update(id, [](DictationRecord& r) { r.deletes += 1; });
  }

  unsigned delete_status() override { return script_.delete_status; }

  // The test's side.

  void add_record(DictationRecord record) {
    if (!script_.keep_audio) return;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<DictationRecord> records() const {
    std::lock_guard lock(mutex_);
    // A copy, because the service may go on changing the records once the lock is released.
    return records_;
  }

  std::optional<DictationRecord> record(const std::string& id) const {
    std::lock_guard lock(mutex_);
    if (!script_.keep_audio) return std::nullopt;
    for (const auto& r : records_) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  std::optional<DictationRecord> last() const {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    return records_.back();
  }

  // `fn` runs with `mutex_` held, and the mutex is not recursive: calling back into records(),
  // record(), last() or update() from it would deadlock. For an unknown id `fn` is not called.
  void update(const std::string& id, const std::function<void(DictationRecord&)>& fn) {
    std::lock_guard lock(mutex_);
    if (DictationRecord* r = find(id)) fn(*r);
  }

 private:
  // Lock held.
  DictationRecord* find(const std::string& id) {
    // With recording off this ends the search at once. The pointer returned is good only while the
    // lock is held, since adding a record may move the others.
    if (!script_.keep_audio) return nullptr;
    for (auto& r : records_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  DictationScript& script_;
  mutable std::mutex mutex_;
  std::vector<DictationRecord> records_;
  std::map<std::string, unsigned> polls_;  // GETs of each dictation
};

// The hooks must exist before the service, which is given a plain pointer to them.
Dictations::Dictations(LocalService& service, DictationScript& script, Engine& engine, Authorizer authorized)
    : hooks_(std::make_unique<Hooks>(script)),
      service_(service, DictationSettings{}, engine, std::move(authorized), hooks_.get()) {}

// Defined here, where Hooks is a complete type, as deleting it through the unique_ptr requires.
Dictations::~Dictations() = default;

std::vector<DictationRecord> Dictations::records() const { return hooks_->records(); }

std::optional<DictationRecord> Dictations::record(const std::string& id) const { return hooks_->record(id); }

std::optional<DictationRecord> Dictations::last() const { return hooks_->last(); }

void Dictations::add_existing(const std::string& id, json result) {
  // The service gets `result` before it is moved into the record below; the other order would hand
  // over an emptied value.
  service_.add_existing(id, result);
  DictationRecord record;
  record.id = id;
  record.result = std::move(result);
  hooks_->add_record(std::move(record));
}

void Dictations::with(const std::string& id, const std::function<void(DictationRecord&)>& fn) {
  hooks_->update(id, fn);
}

std::size_t Dictations::held() const { return service_.held(); }

namespace {

// The script the program's hooks answer by, made before them.
struct ProgramScript {
  DictationScript script;
};

// Bases are built in the order listed, so the script exists before Hooks binds a reference to it,
// and is destroyed after Hooks. As a plain member it would be built too late.
class ProgramHooks final : private ProgramScript, public Dictations::Hooks {
 public:
  ProgramHooks() : Dictations::Hooks(script) {}
  DictationScript& own_script() { return script; }
};

}  // namespace

std::unique_ptr<DictationHooks> program_dictation_hooks(const DictationSettings& settings) {
  auto hooks = std::make_unique<ProgramHooks>();
  DictationScript& script = hooks->own_script();
  // The program would otherwise keep every dictation's audio and texts in memory for as long as it
  // runs.
  script.keep_audio = false;
  script.partials = settings.partials;
  script.max_audio_bytes = settings.max_audio_bytes;
  script.server_timeout = settings.server_timeout;
  script.max_under_way = settings.max_under_way;
  script.keep_results = settings.keep_results;
  script.on_event = settings.on_event;
  script.on_failure = settings.on_failure;
  // Holds every transcript back this long after "finish" (real-binary tests of recovery).
  if (const char* delay = std::getenv("TALVIRA_LOCAL_SERVICE_TEST_RESULT_DELAY_MS")) {
    // "250" holds results back 250 ms; text that is not a number gives 0, which means no delay.
    script.result_delay = std::chrono::milliseconds(std::atoi(delay));
  }
  // Measurement only: streams without the running guesses, to weigh what they cost
  // (bench_partial).
  if (const char* off = std::getenv("TALVIRA_LOCAL_SERVICE_BENCH_NO_PARTIALS"); off && *off == '1') {
    // Only the first character counts: "1" turns the guesses off, while "0", an empty value or an
    // unset variable keeps the setting copied above.
    script.partials = false;
  }
  return hooks;
}

}  // namespace local_service
