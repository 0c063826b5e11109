#include "history/history.h"

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace talvira {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "talvira-desktop";
constexpr const char* kNoFolder = "Could not find the folder for the history on this computer.";
constexpr const char* kFailedUnexpectedly = "The history could not be used. Please try again.";

// The store of one App and the queue of work on it. Lives as long as the process (or
// until a test gives the App a folder of its own); the work holds it by shared pointer.
struct HistoryService {
  std::optional<fs::path> folder;  // set by tests; otherwise the user's data folder

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;

  // Held while queued work runs, so it runs one item at a time.
  std::mutex work_mutex;
  // Only with work_mutex held:
  std::unique_ptr<HistoryStore> store;
  // The latest problem, sent again with the next search in case no page was open to see it.
  std::optional<std::string> unseen_problem;
};

std::mutex registry_mutex;
// Allocated once and never destroyed, so work still running while the process exits can find the
// map.
std::map<const App*, std::shared_ptr<HistoryService>>& registry() {
  static auto* services = new std::map<const App*, std::shared_ptr<HistoryService>>();
  return *services;
}

std::shared_ptr<HistoryService> service_of(App& app) {
  std::lock_guard lock(registry_mutex);
  auto& service = registry()[&app];
  if (!service) service = std::make_shared<HistoryService>();
  return service;
}

// Only queues the job. The caller must start run_queue_task() afterwards, or the job waits until
// some later call drains the queue.
void push(HistoryService& service, std::function<void()> job) {
  std::lock_guard lock(service.queue_mutex);
  service.queue.push_back(std::move(job));
}

// Runs everything queued, in order; on the blocking pool. When it returns, every job
// queued before the call has run (here or in a call that held the queue before).
void run_queued(HistoryService& service) {
  std::lock_guard work(service.work_mutex);
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(service.queue_mutex);
      if (service.queue.empty()) return;
      job = std::move(service.queue.front());
      service.queue.pop_front();
    }
    try {
      job();
    } catch (...) {  // NOLINT(bugprone-empty-catch): one failed job leaves the queue running
    }
  }
}

Task<void> run_queue_task(App& app, std::shared_ptr<HistoryService> service) {
  // The copy of the shared pointer keeps the service alive during the drain. Jobs hold only a raw
  // pointer to it, because a shared one stored in the service's own queue would be a cycle.
  auto job = [service] { run_queued(*service); };
  co_await app.runtime().run_blocking(std::move(job));
}

// Queues `job` behind the work already asked for and resumes with its answer;
// `fallback` when the job threw.
template <class R>
Task<R> queued(App& app, std::function<R(HistoryService&)> job, R fallback) {
  auto service = service_of(app);
  // Shared because another call's drain may run the job. run_queued() still has to get work_mutex
  // before it returns, so by then the job has finished and the answer can be read.
  auto answer = std::make_shared<std::optional<R>>();
  push(*service, [raw = service.get(), answer, job = std::move(job)] { answer->emplace(job(*raw)); });
  co_await run_queue_task(app, service);
  if (!*answer) co_return fallback;
  co_return std::move(**answer);
}

// Values that are not absolute paths are passed over: with XDG_DATA_HOME="data" and HOME="/home/u"
// the result is /home/u/.local/share/talvira-desktop.
Result<fs::path> folder_of(const HistoryService& service) {
  if (service.folder) return *service.folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / kFolderName;
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local/share" / kFolderName;
  return fail(kNoFolder);
}

// Call with work_mutex held. A newer problem replaces one not yet sent again.
void tell(App& app, HistoryService& service, std::string problem) {
  service.unseen_problem = problem;
  app.emit("history-state", json{{"problem", problem}});
}

// take_set_aside() gives the path up once, so one damaged file is announced once. Any store call
// may set a file aside, so jobs ask after their calls.
void tell_if_set_aside(App& app, HistoryService& service) {
  if (!service.store) return;
  if (auto aside = service.store->take_set_aside()) {
    tell(app, service,
         "The history file was damaged, so it was set aside as " + aside->filename().string() +
             " and a new, empty history was started.");
  }
}

// With history_days at 30, entries from more than 30 days ago go. A failure is not reported; the
// next recorded dictation tries again.
void keep_recent(App& app, HistoryStore& store) {
  const int days = app.state().settings.get().history_days;
  (void)store.remove_older_than(std::chrono::system_clock::now() - std::chrono::days(days));
}

// The open store, opened on first use (old entries are removed then); nothing, with the
// pages told why, when it cannot be opened. Work thread only.
Result<HistoryStore*> open_store(App& app, HistoryService& service) {
  if (!service.store) {
    auto folder = folder_of(service);
    if (!folder) {
      tell(app, service, folder.error());
      return fail(folder.error());
    }
    auto opened = HistoryStore::open(*folder);
    if (!opened) {
      tell(app, service, opened.error());
      return fail(opened.error());
    }
    service.store = std::move(*opened);
    // Told before trimming, since keep_recent() could itself set a file aside and overwrite the
    // path waiting in the store.
    tell_if_set_aside(app, service);
    keep_recent(app, *service.store);
  }
  return service.store.get();
}

bool history_on(App& app) { return app.state().settings.get().history; }

}  // namespace

// The order decides: {"inserted": false, "copied": true, "message": "manual_copy"} gives "copied",
// as the message is looked at last. A missing flag counts as false.
std::string history_outcome(const json& delivery) {
  if (!delivery.is_object()) return "failed";
  if (delivery.value("inserted", false) == true) return "typed";
  if (delivery.value("copied", false) == true) return "copied";
  const json message = delivery.value("message", json());
  if (message == "manual_copy" || message == "recovered") return "shown";
  return "failed";
}

json history_entry_json(const HistoryEntry& entry) {
  json out{{"id", entry.id},
           {"text", entry.text},
           {"time", rfc3339_utc(entry.time)},
           {"duration_ms", entry.duration_ms},
           {"service", entry.service},
           {"outcome", entry.outcome}};
  if (!entry.heard.empty() && entry.heard != entry.text) out["heard"] = entry.heard;
  return out;
}

void record_dictation(App& app, FinishedDictation dictation) {
  try {
    if (dictation.text.empty() || !history_on(app)) return;
    HistoryEntry entry;
    entry.text = std::move(dictation.text);
    entry.time = std::chrono::system_clock::now();
    entry.duration_ms = std::max<std::int64_t>(0, dictation.duration_ms);
    entry.service = std::move(dictation.service);
    entry.outcome = std::move(dictation.outcome);
    if (dictation.heard != entry.text) entry.heard = std::move(dictation.heard);
    auto service = service_of(app);
    push(*service, [&app, raw = service.get(), entry = std::move(entry)]() mutable {
      // Turned off since the dictation ended: not kept.
      if (!history_on(app)) return;
      auto store = open_store(app, *raw);
      if (!store) return;
      if (auto added = (*store)->add(entry); !added) tell(app, *raw, added.error());
      keep_recent(app, **store);
      tell_if_set_aside(app, *raw);
    });
    app.spawn(run_queue_task(app, service));
  } catch (...) {  // NOLINT(bugprone-empty-catch): history is best effort; the dictation stands
  }
}

Task<Result<json>> search_history(App& app, std::string query, int limit) {
  std::function<Result<json>(HistoryService&)> job = [&app, query = std::move(query),
                                                      limit](HistoryService& service) -> Result<json> {
    if (!history_on(app)) return json::array();
    // Sent and cleared before the store is opened: if opening fails, tell() sends and keeps the
    // new problem, and clearing later would lose it.
    if (service.unseen_problem) {
      app.emit("history-state", json{{"problem", *service.unseen_problem}});
      service.unseen_problem.reset();
    }
    auto store = open_store(app, service);
    if (!store) return fail(store.error());
    // The store clamps the limit to between 1 and kHistorySearchLimit, and a blank query lists the
    // newest entries.
    auto found = (*store)->search(query, limit);
    tell_if_set_aside(app, service);
    if (!found) return fail(found.error());
    json entries = json::array();
    for (const HistoryEntry& entry : *found) entries.push_back(history_entry_json(entry));
    return entries;
  };
  Result<json> fallback = fail(kFailedUnexpectedly);
  co_return co_await queued<Result<json>>(app, std::move(job), std::move(fallback));
}

// An id that is not in the history counts as success, so deleting the same entry twice does no
// harm.
Task<Status> delete_history_entry(App& app, std::string id) {
  std::function<Status(HistoryService&)> job = [&app, id = std::move(id)](HistoryService& service) -> Status {
    if (!history_on(app)) return {};
    auto store = open_store(app, service);
    if (!store) return fail(store.error());
    auto removed = (*store)->remove(id);
    tell_if_set_aside(app, service);
    return removed;
  };
  Status fallback = fail(kFailedUnexpectedly);
  co_return co_await queued<Status>(app, std::move(job), std::move(fallback));
}

Task<Status> clear_history(App& app) {
  std::function<Status(HistoryService&)> job = [&app](HistoryService& service) -> Status {
    if (!history_on(app)) return {};
    auto store = open_store(app, service);
    if (!store) return fail(store.error());
    auto cleared = (*store)->clear();
    tell_if_set_aside(app, service);
    return cleared;
  };
  Status fallback = fail(kFailedUnexpectedly);
  co_return co_await queued<Status>(app, std::move(job), std::move(fallback));
}

// An empty optional means either that the history is off or that no entry has this id; an error
// means the store could not be opened or read.
Task<Result<std::optional<HistoryEntry>>> find_history_entry(App& app, std::string id) {
  using Found = Result<std::optional<HistoryEntry>>;
  std::function<Found(HistoryService&)> job = [&app, id = std::move(id)](HistoryService& service) -> Found {
    if (!history_on(app)) return std::optional<HistoryEntry>();
    auto store = open_store(app, service);
    if (!store) return fail(store.error());
    return (*store)->find(id);
  };
  Found fallback = fail(kFailedUnexpectedly);
  co_return co_await queued<Found>(app, std::move(job), std::move(fallback));
}

void forget_history(App& app) {
  try {
    auto service = service_of(app);
    push(*service, [&app, raw = service.get()] {
      raw->store.reset();
      raw->unseen_problem.reset();
      auto folder = folder_of(*raw);
      if (!folder) return;
      if (auto deleted = delete_history_files(*folder); !deleted) tell(app, *raw, deleted.error());
    });
    app.spawn(run_queue_task(app, service));
  } catch (...) {  // NOLINT(bugprone-empty-catch): history is best effort
  }
}

void trim_history(App& app) {
  try {
    auto service = service_of(app);
    push(*service, [&app, raw = service.get()] {
      if (!history_on(app)) return;
      if (auto store = open_store(app, *raw)) keep_recent(app, **store);
    });
    app.spawn(run_queue_task(app, service));
  } catch (...) {  // NOLINT(bugprone-empty-catch): history is best effort
  }
}

Result<fs::path> history_folder(App& app) { return folder_of(*service_of(app)); }

void set_history_folder(App& app, fs::path folder) {
  auto service = std::make_shared<HistoryService>();
  // Set before the service is registered and not changed afterwards, which lets history_folder()
  // read it without work_mutex.
  service->folder = std::move(folder);
  std::lock_guard lock(registry_mutex);
  // Replaces any earlier service; drains already started hold the old one and finish their jobs in
  // its folder.
  registry()[&app] = std::move(service);
}

}  // namespace talvira
