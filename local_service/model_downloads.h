#pragma once
// The Whisper models the service offers and their downloads from the Hugging Face hub into
// its models folder (<data>/talvira-local-service/models, 0700).
//
// A download fetches the hub's file list (GET {endpoint}/api/models/{id}/tree/main, with each
// file's size and, for large files, its SHA-256), checks the disk, then fetches each file
// (GET {endpoint}/{id}/resolve/main/{file}) into <models>/.downloads/<org>--<name>/. An
// interrupted file resumes where it stopped (a Range request; a 200 answer starts it again),
// a large file is checked against the hub's digest (a mismatch removes it and fetches it
// once more), and the folder is renamed into <models>/<org>--<name>/ only once every file is
// whole and checked, so the engine never reads a half-written model. What a failed download
// fetched stays in .downloads for the next one to resume; a cancelled one leaves nothing.
//
// One download runs at a time, on a thread of its own that lives from download() until it
// ends; asking again for the same model joins it. Every method may be called from any thread
// and none waits on the network, but cancel() and remove() wait for a running download to
// stop (its next progress call, well under a second).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace local_service {

struct CatalogueModel {
  std::string id;                // the hub id
  std::string name;              // what the settings show
  std::string languages;         // "all" or "en"
  std::uint64_t size_bytes = 0;  // the download's size until the hub has told its own
};

// The models offered, smallest first, each multilingual one before its English-only form.
const std::vector<CatalogueModel>& model_catalogue();
const CatalogueModel* find_in_catalogue(const std::string& id);

// The files a download fetches; all but whisper::model_files() may be missing on the hub.
const std::vector<std::string>& downloaded_files();

struct ModelState {
  std::string id;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string languages;
  std::string state;  // "absent", "downloading", "ready", "damaged"
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
  std::string message;  // why the last download of this model failed, else empty
};
nlohmann::ordered_json to_json(const ModelState& state);

// Bytes free for this user on the disk holding a folder, or a sentence.
using FreeSpace = std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;
std::expected<std::uint64_t, std::string> free_space_of(const std::filesystem::path& folder);

struct ModelDownloadOptions {
  std::filesystem::path folder;  // the models folder
  // The hub: https://, or http:// to a loopback address only (a stand-in hub).
  std::string endpoint = "https://huggingface.co";
  FreeSpace free_space = free_space_of;
  // A transfer that receives nothing for this long is taken as a lost connection.
  std::chrono::seconds stall{30};
};

// The service's own folder and $HF_ENDPOINT when set, as the hub's own clients honour it.
ModelDownloadOptions model_download_options();

class ModelDownloads {
 public:
  explicit ModelDownloads(ModelDownloadOptions options);
  // Stops a running download, keeping what it fetched for the next start to resume.
  ~ModelDownloads();
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  const std::filesystem::path& folder() const { return options_.folder; }

  // Every catalogue model as it is now, in catalogue order.
  std::vector<ModelState> list() const;
  std::optional<ModelState> state(const std::string& id) const;

  enum class Refusal { Unknown, Busy };
  // Starts the model's download, or joins it when it runs already; a model that is ready
  // stays as it is. Refused for a model outside the catalogue and while another downloads.
  std::expected<ModelState, Refusal> download(const std::string& id);
  // Stops the model's download, if it runs, and removes what it fetched.
  void cancel(const std::string& id);
  // Removes the model's folder (a download of it is cancelled first). Dictations that mapped
  // its weights keep them until they end.
  std::expected<void, std::string> remove(const std::string& id);

  // For the tests: waits until no download runs, at most `deadline`; false when one still runs.
  bool wait_until_idle(std::chrono::milliseconds deadline);

  struct Progress;

 private:
  enum class Stop { No, Cancel, Shutdown };
  void run(std::string id);
  std::expected<void, std::string> fetch(const std::string& id);
  ModelState state_locked(const CatalogueModel& model) const;
  void stop_running(Stop why, std::unique_lock<std::mutex>& lock);

  ModelDownloadOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::string> running_;              // the model downloading
  std::shared_ptr<Progress> progress_;              // its progress, shared with its thread
  std::thread worker_;                              // the running download's thread, or the last one's
  std::map<std::string, std::string> failures_;     // id -> the last failure's sentence
  std::map<std::string, std::uint64_t> hub_sizes_;  // id -> the size the hub's file list gave
};

}  // namespace local_service
