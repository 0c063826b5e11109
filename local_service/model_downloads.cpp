/*
 * Brings speech models from the Hugging Face hub into the models folder and tells how each one
 * stands. A call to download() starts a worker thread; there run() calls fetch(), which reads the
 * hub's file list, fetches into a staging folder under ".downloads", checks the files and renames
 * the whole folder to the model's own name. `mutex_` guards which model is running, the failure
 * sentences and the sizes learnt from the hub, while the byte counts and the stop request pass
 * through the atomics of Progress. One download runs at a time, and a cancel or the destructor
 * sets the stop value and waits until the worker has cleared `running_`. Staged bytes survive a
 * failure or a shutdown, so a later download resumes them; a cancel deletes them.
 */
#include "local_service/model_downloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/crypto.h"
#include "core/url_encoding.h"
#include "local_service/curl_handles.h"
#include "local_service/engines/whisper/model_folder.h"
#include "local_service/private_folder.h"

namespace local_service {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The sizes here stand in until a file list has been read; from then on state_locked() shows the
// hub's own sum. The vector is static, so pointers into it stay valid.
const std::vector<CatalogueModel>& model_catalogue() {
  static const std::vector<CatalogueModel> kModels{
      {"openai/whisper-tiny", "Tiny", "all", 151'000'000},
      {"openai/whisper-tiny.en", "Tiny (English)", "en", 151'000'000},
      {"openai/whisper-base", "Base", "all", 290'000'000},
      {"openai/whisper-base.en", "Base (English)", "en", 290'000'000},
      {"openai/whisper-small", "Small", "all", 967'000'000},
      {"openai/whisper-small.en", "Small (English)", "en", 967'000'000},
  };
  return kModels;
}

// Compares the id exactly and returns nullptr for one that is not listed; download() and state()
// use that to turn unknown ids away.
const CatalogueModel* find_in_catalogue(const std::string& id) {
  const auto& models = model_catalogue();
  const auto it = std::find_if(models.begin(), models.end(), [&](const CatalogueModel& m) { return m.id == id; });
  return it == models.end() ? nullptr : &*it;
}

// The complete set of names a download may write. read_file_list() keeps an entry only if its
// whole path equals one of these, so a hub path with folders in it never reaches the disk. Those
// that whisper::model_files() does not name are optional.
const std::vector<std::string>& downloaded_files() {
  static const std::vector<std::string> kFiles{"config.json",
                                               "generation_config.json",
                                               "preprocessor_config.json",
                                               "vocab.json",
                                               "merges.txt",
                                               "added_tokens.json",
                                               "tokenizer.json",
                                               "tokenizer_config.json",
                                               "special_tokens_map.json",
                                               "normalizer.json",
                                               "model.safetensors"};
  return kFiles;
}

json to_json(const ModelState& s) {
  return json{{"id", s.id},
              {"name", s.name},
              {"size_bytes", s.size_bytes},
              {"languages", s.languages},
              {"state", s.state},
              {"downloaded_bytes", s.downloaded_bytes},
              {"total_bytes", s.total_bytes},
              {"bytes_per_second", s.bytes_per_second},
              {"message", s.message}};
}

// Counts the blocks open to an ordinary user, not those reserved for root, and widens before
// multiplying: 250,000 blocks of 4,096 bytes give 1,024,000,000. The folder must exist, which is
// why fetch() opens it first.
std::expected<std::uint64_t, std::string> free_space_of(const fs::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0)
    return std::unexpected("Cannot tell the free space of " + folder.string() + ".");
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

ModelDownloadOptions model_download_options() {
  ModelDownloadOptions options;
  options.folder = whisper::models_folder();
  // An empty variable counts as one that is not set.
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    // Trailing slashes go because the request paths are appended with a leading one: "host//"
    // becomes "host".
    options.endpoint = endpoint;
    while (options.endpoint.size() > 1 && options.endpoint.back() == '/') options.endpoint.pop_back();
  }
  return options;
}

// What the running download has done, written by its thread and read by the routes.
struct ModelDownloads::Progress {
  // Set by stop_running(); read by curl's progress callback during a transfer and by
  // Download::stopped() between steps. 0 means carry on.
  std::atomic<int> stop{0};  // a Stop
  // Includes bytes an earlier download left in staging, and goes down again when a partial file is
  // thrown away.
  std::atomic<std::uint64_t> downloaded{0};
  // 0 until the file list has been added up; state_locked() shows the known size meanwhile.
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> rate{0};
};

namespace {

// 4 MiB (4,194,304 bytes); file_list() ends the transfer rather than hold more in memory.
constexpr std::size_t kLongestFileList = 4 << 20;
constexpr std::size_t kLongestErrorBody = 64 << 10;

std::string no_connection() {
  return "The model could not be downloaded: there is no connection to the Hugging Face hub.";
}
std::string not_offered(const std::string& id) { return "The Hugging Face hub does not offer " + id + "."; }
std::string damaged(const std::string& file, const std::string& id) {
  return "The downloaded " + file + " of " + id + " is damaged; try again later.";
}
// Reads errno, so it has to be called before anything else can change it.
std::string unwritable(const fs::path& folder) {
  return "The model could not be written to " + folder.string() + ": " + std::strerror(errno) + ".";
}

// Closes a file descriptor when it goes.
class FileHandle {
 public:
  // Takes ownership of the descriptor. A negative one is accepted, so callers wrap the result of
  // open() directly and test get() afterwards.
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The unsigned char parameter matters: tolower() is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Accepts lower-case digits alone, so callers pass their text through lower() first. An ETag of
// another length or form fails here and is not taken for a digest.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The hub as the download speaks to it: which protocols it may use and whether proxies apply.
struct Hub {
  std::string endpoint;
  bool loopback = false;
};

// Takes https to any host and http to a loopback one; http to another machine, or an address that
// cannot be read, is refused before anything is sent.
std::expected<Hub, std::string> hub_of(const std::string& endpoint) {
  const std::string refused = "The hub address " + endpoint + " must start with https://.";
  const auto address = read_address(endpoint);
  if (!address) return std::unexpected(refused);
  // Plain HTTP only reaches a stand-in hub on this computer.
  if (address->scheme != "https" && !(address->scheme == "http" && address->loopback)) return std::unexpected(refused);
  return Hub{endpoint, address->loopback};
}

// One GET and what its answer said.
struct Transfer {
  std::string url;
  std::uint64_t from = 0;  // asks for the bytes from here on (a Range request) when not 0
  // Receives the body of a 200 or 206 answer; false ends the transfer.
  std::function<bool(std::string_view, long status, std::optional<std::uint64_t> range_start)> body;

  // From here on the fields are results, filled by perform() and its callbacks.
  CURLcode code = CURLE_OK;
  // Stays 0 when no answer arrived at all, which failure_of() relies on.
  long status = 0;
  std::string etag;         // of the last answer, without quotes
  std::string linked_etag;  // X-Linked-Etag of any answer on the way (the hub's redirects carry it)
  // Where the latest answer's Content-Range begins; empty when the header is absent or names no
  // start.
  std::optional<std::uint64_t> range_start;
  std::size_t error_body = 0;
};

// What the curl callbacks get as their user pointer. It owns nothing and lives on perform()'s
// stack for the length of one transfer.
struct TransferContext {
  Transfer* transfer;
  CURL* easy;
  const std::atomic<int>* stop;
};

// Strips blanks, the line end, a weak mark and one pair of quotes: for the line `ETag: W/"abc"`
// with the colon at 4, the result is `abc`.
std::string header_value(std::string_view line, std::size_t colon) {
  std::string value(line.substr(colon + 1));
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  if (value.starts_with("W/")) value = value.substr(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// Curl calls this with one header line at a time. A return value other than the line's length
// would abort the transfer, so lines of no interest return it too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  Transfer& t = *context->transfer;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new answer (after a redirect): its own headers
    t.etag.clear();
    t.range_start.reset();
    return line.size();
  }
  const auto colon = line.find(':');
  // The status line is handled above; the blank line that ends the headers has no colon and leaves
  // here.
  if (colon == std::string_view::npos) return line.size();
  const std::string name = lower(std::string(line.substr(0, colon)));
  if (name == "etag") t.etag = lower(header_value(line, colon));
  else if (name == "x-linked-etag") t.linked_etag = lower(header_value(line, colon));
  else if (name == "content-range") {
    // "bytes START-END/TOTAL"
    const std::string value = header_value(line, colon);
    if (value.starts_with("bytes ")) {
      char* end = nullptr;
      const unsigned long long start = std::strtoull(value.c_str() + 6, &end, 10);
      if (end != value.c_str() + 6 && *end == '-') t.range_start = start;
    }
  }
  return line.size();
}

// Returning fewer bytes than were given makes curl end the transfer with a write error; that is
// how a false from `body` stops it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  Transfer& t = *context->transfer;
  const std::size_t n = size * count;
  long status = 0;
  // Asked of the handle for each chunk, because Transfer::status is filled in only after the
  // transfer is over.
  curl_easy_getinfo(context->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 206) {
    t.error_body += n;
    // Small error pages are read to their end and discarded; one past 64 KiB ends the transfer.
    // The status is known in both cases.
    return t.error_body > kLongestErrorBody ? 0 : n;  // an error page is dropped
  }
  return t.body(std::string_view(data, n), status, t.range_start) ? n : 0;
}

// A result other than 0 makes curl abort. Callers therefore look at stopped() before the curl
// code, or a Stop would be reported as a lost connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferContext*>(user)->stop->load() != 0 ? 1 : 0;
}

// Blocks until the transfer ends and leaves the outcome in `t`. Each call has a handle of its own,
// so no option, such as a range, carries over to the next request.
void perform(const Hub& hub, std::chrono::seconds stall, Transfer& t, const std::atomic<int>& stop) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    t.code = CURLE_FAILED_INIT;
    return;
  }
  CURL* h = easy.get();
  TransferContext context{&t, h, &stop};
  // Used for redirects as well, so an https hub on another machine cannot send the transfer on to
  // plain http.
  const char* protocols = hub.loopback ? "http,https" : "https";
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // The hub sends large files on from its own address to a content network's.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // The user's proxy variables are for other machines; a stand-in hub on this one is spoken
  // to directly.
  if (hub.loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20'000L);
  // Gives up when less than 1 byte per second arrives for the whole of `stall`. There is no limit
  // on the total time, since a large model on a slow line may need very long.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  // Curl calls the progress function only with this at 0; without it a Stop would go unnoticed
  // during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
  const std::string range = std::to_string(t.from) + "-";
  // With 500 bytes present the range is "500-", everything from byte 500 on. From 0 no range is
  // sent, and the plain answer is a 200.
  if (t.from > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  t.code = curl_easy_perform(h);
  // Read after a failed transfer too: a status beside an error code shows that the hub did answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
}

// The sentence for a transfer that got no usable answer.
std::string failure_of(const Transfer& t, const std::string& id) {
  if (t.code != CURLE_OK && t.status == 0) return no_connection();
  // Comes before the second look at the curl code, because on_body() may have cut off a long error
  // page, and a 404 with such a page still means the model is not offered.
  if (t.status == 401 || t.status == 403 || t.status == 404) return not_offered(id);
  if (t.code != CURLE_OK) return no_connection();
  return "The Hugging Face hub answered " + id + " with HTTP status " + std::to_string(t.status) + "; try again later.";
}

// `sha256` is empty when the list names no digest; fetch_file() then tries the linked ETag, and
// without that the size is the sole check.
struct HubFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // large files only
};

// The files of the hub's list that a model folder takes, or nullopt for a list that is not one.
std::optional<std::vector<HubFile>> read_file_list(const std::string& body) {
  // Parsing without exceptions turns broken text into a discarded value, which is not an array and
  // so gives nullopt.
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<HubFile> files;
  const auto& wanted = downloaded_files();
  for (const auto& entry : list) {
    if (!entry.is_object() || entry.value("type", "") != "file") continue;
    const auto path = entry.find("path");
    const auto size = entry.find("size");
    // The unsigned test drops negative and fractional sizes, which could not be summed or compared
    // with a file's length.
    if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_unsigned()) continue;
    const std::string name = path->get<std::string>();
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    HubFile file{name, size->get<std::uint64_t>(), {}};
    if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
      if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) file.sha256 = lower(*oid);
    }
    // A digest that is present but malformed rejects the whole list; treating it as absent would
    // let the file through unchecked.
    if (!file.sha256.empty() && !is_sha256(file.sha256)) return std::nullopt;
    files.push_back(std::move(file));
  }
  return files;
}

// A missing or unreadable file counts as empty, which makes a download begin at byte 0.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::expected<std::string, std::string> sha256_of(const fs::path& path) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("Cannot read " + path.string() + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected("Cannot check " + path.string() + ".");
  // Read 1 MiB at a time, so memory use does not grow with the size of the weights.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Cannot read " + path.string() + ".");
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, then the low one: the byte 0xa7 becomes "a7", in the lower case that the
    // expected digests have.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// write() may take fewer bytes than offered, so the rest is offered again; an interrupted call is
// repeated. A result of 0 counts as failure, or the loop might not end.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename is an entry in the folder, so the folder itself is synced for it to outlast a power
// cut. Failure is ignored: the model is already in place.
void sync_folder(const fs::path& folder) {
  FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A name beside `path` that nothing else uses, for a folder on its way out.
fs::path leaving_name(const fs::path& downloads, const std::string& flat, const char* why) {
  return downloads / (flat + "." + why + "-" + talvira::random_token().substr(0, 12));
}

// The bytes per second over the last second or so, for the progress bar's time left.
class Rate {
 public:
  // Adds the bytes of one chunk and gives a figure once at least a second has passed since the
  // last: 3,000,000 bytes in 1.5 s give 2,000,000. Sooner it returns nullopt, so the shown rate
  // does not jump with every chunk.
  std::optional<std::uint64_t> add(std::uint64_t bytes) {
    received_ += bytes;
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration<double>(now - since_).count();
    if (elapsed < 1.0) return std::nullopt;
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(received_ - at_since_) / elapsed);
    since_ = now;
    at_since_ = received_;
    return rate;
  }

 private:
  // Starts when the Download is made, so the first figure also spans the time the file list took.
  Clock::time_point since_ = Clock::now();
  std::uint64_t received_ = 0;
  std::uint64_t at_since_ = 0;
};

// One model's download, on the download's thread: its files fetched into the staging folder,
// each resumed, checked and moved into place once whole.
class Download {
 public:
  // Keeps references, not copies: the hub, options, id and progress must outlive this object, as
  // they do in fetch().
  Download(const Hub& hub, const ModelDownloadOptions& options, const std::string& id,
           ModelDownloads::Progress& progress)
      : hub_(hub), options_(options), id_(id), progress_(progress) {}

  bool stopped() const { return progress_.stop.load() != 0; }

  // Loops over resume, fetch and check until the file is whole, then gives it its final name. It
  // also returns success when stopped, so the caller must ask stopped() before believing the
  // result.
  std::expected<void, std::string> fetch_file(const HubFile& file, const fs::path& staging) {
    const fs::path done = staging / file.name;
    const fs::path part = staging / (file.name + ".part");
    std::error_code error;
    // A file gets its final name only after the checks below, so an equal size is enough here and
    // it is not hashed again.
    if (fs::is_regular_file(done, error) && size_or_zero(done) == file.size) return {};
    int mismatches = 0;
    int fruitless = 0;  // attempts in a row that fetched nothing
    for (int attempt = 0; !stopped(); ++attempt) {
      std::uint64_t have = size_or_zero(part);
      // A partial file longer than the listed size cannot be the beginning of this file, so it is
      // of no use for resuming.
      if (have > file.size) {
        fs::remove(part, error);
        progress_.downloaded -= std::min(progress_.downloaded.load(), have);
        have = 0;
      }
      Transfer t;
      // A partial file that is already whole goes straight to the check. An empty file is still
      // requested, since transfer() is what creates its ".part".
      if (have < file.size || file.size == 0) {
        const auto fetched = transfer(file, part, have, t);
        if (!fetched) return fetched;
        if (stopped()) return {};
        if (t.status == 404 && std::find(whisper::model_files().begin(), whisper::model_files().end(), file.name) ==
                                   whisper::model_files().end()) {
          fs::remove(part, error);  // an optional file the hub no longer has
          return {};
        }
        // The size is compared even when curl reports success, because an answer can end cleanly
        // and still be short.
        if (t.code != CURLE_OK || size_or_zero(part) < file.size) {
          // The connection was lost (or the answer ended early): resume where it stopped.
          const bool got_some = size_or_zero(part) > have;
          // Any progress resets the count, so a line that drops often may go on; three attempts in
          // a row without a byte end it. Attempts count from 0, so the other limit falls on the
          // 51st.
          fruitless = got_some ? 0 : fruitless + 1;
          // A status such as 500 is not retried: it is the hub's answer, not a broken connection.
          if (t.status != 0 && t.status != 200 && t.status != 206) return std::unexpected(failure_of(t, id_));
          if (fruitless >= 3 || attempt >= 50) return std::unexpected(failure_of(t, id_));
          continue;
        }
      }
      std::string expected = file.sha256;
      // The list's digest comes first; the linked ETag is used only if it has the form of a
      // SHA-256.
      if (expected.empty() && is_sha256(t.linked_etag)) expected = t.linked_etag;
      if (!expected.empty()) {
        auto digest = sha256_of(part);
        if (!digest) return std::unexpected(digest.error());
        // A wrong digest cannot be mended by resuming, so the file is dropped, its bytes are taken
        // off the count and it is fetched from 0. A second mismatch is reported as damage.
        if (*digest != expected) {
          fs::remove(part, error);
          progress_.downloaded -= std::min(progress_.downloaded.load(), file.size);
          if (++mismatches >= 2) return std::unexpected(damaged(file.name, id_));
          continue;  // fetched again, once
        }
      }
      {
        // The contents reach the disk before the rename; in the other order a crash could leave
        // the final name on a file with missing data.
        FileHandle fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(unwritable(options_.folder));
      }
      if (::rename(part.c_str(), done.c_str()) != 0) return std::unexpected(unwritable(options_.folder));
      return {};
    }
    return {};
  }

  // Returns an empty list when stopped, so the caller has to ask stopped() before using it.
  std::expected<std::vector<HubFile>, std::string> file_list() {
    std::string body;
    Transfer t;
    t.url = hub_.endpoint + "/api/models/" + id_ + "/tree/main";
    t.body = [&](std::string_view bytes, long, std::optional<std::uint64_t>) {
      if (body.size() + bytes.size() > kLongestFileList) return false;
      body.append(bytes);
      return true;
    };
    perform(hub_, options_.stall, t, progress_.stop);
    if (stopped()) return std::vector<HubFile>{};
    if (t.code != CURLE_OK || t.status != 200) return std::unexpected(failure_of(t, id_));
    auto files = read_file_list(body);
    if (!files) return std::unexpected("The Hugging Face hub's file list of " + id_ + " could not be read.");
    // Checked before any file is fetched, so a repository without, say, its weights fails at once
    // and not after a long download.
    for (const auto& required : whisper::model_files()) {
      const bool listed =
          std::any_of(files->begin(), files->end(), [&](const HubFile& f) { return f.name == required; });
      if (!listed) return std::unexpected(not_offered(id_));
    }
    return std::move(*files);
  }

 private:
  // One GET of the file from `have` on, appended to `part` (or written anew on a 200).
  std::expected<void, std::string> transfer(const HubFile& file, const fs::path& part, std::uint64_t have,
                                            Transfer& t) {
    // No O_TRUNC: the bytes already there are what a resume builds on. O_NOFOLLOW refuses a
    // symbolic link at this name.
    FileHandle fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(unwritable(options_.folder));
    // Where to write can be decided only at the first body bytes, when the status and range of the
    // answer are known.
    bool placed = false;
    // The callback can only say "stop", so these flags keep the reason until perform() returns.
    // `!(flag = true)` sets one and yields the false that ends the transfer.
    bool write_failed = false;
    bool too_long = false;
    std::uint64_t length = have;
    t.url = hub_.endpoint + "/" + id_ + "/resolve/main/" + file.name;
    t.from = have;
    t.body = [&](std::string_view bytes, long status, std::optional<std::uint64_t> range_start) {
      if (!placed) {
        placed = true;
        // With 500 bytes present, a 206 that starts at 500 is appended; a 200 brings the whole
        // file, so the old bytes are cut off and uncounted and writing starts at 0.
        if (!(status == 206 && have > 0 && range_start == have)) {
          // The whole file again (a server that ignores ranges): what was there is dropped.
          if (::ftruncate(fd.get(), 0) != 0) return !(write_failed = true);
          progress_.downloaded -= std::min(progress_.downloaded.load(), have);
          length = 0;
        }
        if (::lseek(fd.get(), static_cast<off_t>(length), SEEK_SET) < 0) return !(write_failed = true);
      }
      // Tested before writing, so the partial file does not outgrow the listed size.
      if (length + bytes.size() > file.size) return !(too_long = true);  // more than the hub's list says
      if (!write_all(fd.get(), bytes)) return !(write_failed = true);
      length += bytes.size();
      progress_.downloaded += bytes.size();
      if (auto rate = rate_.add(bytes.size())) progress_.rate = *rate;
      return true;
    };
    perform(hub_, options_.stall, t, progress_.stop);
    if (write_failed) return std::unexpected(unwritable(options_.folder));
    if (too_long) {
      // The answer was longer than the file: what was written cannot be trusted.
      if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(unwritable(options_.folder));
      // `length` covers both the resumed and the new bytes, all of which were counted.
      progress_.downloaded -= std::min(progress_.downloaded.load(), length);
      return std::unexpected(damaged(file.name, id_));
    }
    // A lost connection is no error here: fetch_file() reads the outcome from `t` and decides
    // whether to try again.
    return {};
  }

  const Hub& hub_;
  const ModelDownloadOptions& options_;
  const std::string& id_;
  ModelDownloads::Progress& progress_;
  Rate rate_;
};

// The space needed is rounded up and the free space down, so a refusal does not show two equal
// figures: 150,200,000 needed against 150,100,000 free reads 151 and 150.
std::string megabytes(std::uint64_t bytes, bool round_up) {
  return std::to_string((bytes + (round_up ? 999'999 : 0)) / 1'000'000);
}

}  // namespace

ModelDownloads::ModelDownloads(ModelDownloadOptions options) : options_(std::move(options)) {
  // Curl's global setup is for the whole process, so one flag serves all instances, and it is done
  // before any worker of this class starts.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A shutdown leaves the staging folder for the next start to resume. The thread is joined even if
// its download ended long ago, because destroying a joinable std::thread terminates the program.
ModelDownloads::~ModelDownloads() {
  std::unique_lock lock(mutex_);
  stop_running(Stop::Shutdown, lock);
  lock.unlock();
  if (worker_.joinable()) worker_.join();
}

// Call with `mutex_` held through `lock`. The wait releases it, which run() needs in order to
// clear `running_`. A transfer stops at curl's next progress call, but a file being hashed is read
// to its end first.
void ModelDownloads::stop_running(Stop why, std::unique_lock<std::mutex>& lock) {
  if (!running_) return;
  progress_->stop = static_cast<int>(why);
  ended_.wait(lock, [&] { return !running_; });
}

// Runs on the worker thread. It returns success when stopped as well; run() tells the cases apart
// by the stop value.
std::expected<void, std::string> ModelDownloads::fetch(const std::string& id) {
  auto hub = hub_of(options_.endpoint);
  if (!hub) return std::unexpected(hub.error());
  // Read without the lock: download() replaces `progress_` only after joining the previous worker,
  // so it does not change while this runs.
  Progress& progress = *progress_;
  Download download(*hub, options_, id, progress);
  const fs::path downloads = options_.folder / ".downloads";
  const std::string flat = whisper::flat_name(id);
  const fs::path staging = downloads / flat;
  for (const auto& folder : {options_.folder, downloads}) {
    if (auto opened = open_private_folder(folder); !opened) return opened;
  }
  auto files = download.file_list();
  if (!files) return std::unexpected(files.error());
  if (download.stopped()) return {};
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.size;
  {
    std::lock_guard lock(mutex_);
    // Kept after the download ends, so the model's size stays the hub's figure from now on.
    hub_sizes_[id] = total;
  }
  if (auto opened = open_private_folder(staging); !opened) return opened;
  // What an earlier download left is kept and counted.
  std::uint64_t have = 0;
  for (const auto& f : *files) {
    // Follows fetch_file()'s own rule: a finished file of the right size counts whole, otherwise
    // its partial file counts, up to the listed size. `have` therefore cannot exceed `total`, and
    // the subtraction below cannot wrap.
    const auto done = size_or_zero(staging / f.name);
    have += done == f.size ? done : std::min(size_or_zero(staging / (f.name + ".part")), f.size);
  }
  progress.total = total;
  progress.downloaded = have;
  auto free = options_.free_space(options_.folder);
  if (!free) return std::unexpected(free.error());
  // Only the missing bytes must fit: with 400 MB of 967 MB already staged, 567 MB are needed.
  if (total - have > *free) {
    return std::unexpected("The model needs " + megabytes(total - have, true) + " MB and the disk holding " +
                           options_.folder.string() + " has " + megabytes(*free, false) + " MB free.");
  }
  for (const auto& f : *files) {
    auto fetched = download.fetch_file(f, staging);
    // Comes before the look at `fetched`, since an interrupted file reports success.
    if (download.stopped()) return {};
    if (!fetched) return fetched;
  }
  // Every file whole and checked: the folder takes the place of any older one at once.
  const fs::path own = options_.folder / flat;
  std::error_code error;
  fs::path old;
  // symlink_status() also sees a link whose target is gone. Whatever holds the name is moved aside
  // first, because a folder cannot be renamed over one that is not empty.
  if (fs::exists(fs::symlink_status(own, error))) {
    old = leaving_name(downloads, flat, "old");
    if (::rename(own.c_str(), old.c_str()) != 0) return std::unexpected(unwritable(options_.folder));
  }
  if (::rename(staging.c_str(), own.c_str()) != 0) {
    // The sentence is made before the older folder is put back, as that rename could change errno.
    const auto failure = unwritable(options_.folder);
    if (!old.empty()) ::rename(old.c_str(), own.c_str());
    return std::unexpected(failure);
  }
  sync_folder(options_.folder);
  // Deleted only once the new folder is in place. What cannot be deleted stays under ".downloads"
  // and does not fail the download.
  if (!old.empty()) fs::remove_all(old, error);
  // An optional file that answered 404 leaves the count short of the total; this closes the gap.
  progress.downloaded = total;
  return {};
}

void ModelDownloads::run(std::string id) {
  std::expected<void, std::string> outcome;
  // An exception that left the thread's function would end the whole program.
  try {
    outcome = fetch(id);
  } catch (const std::exception&) {  // a filesystem error from the standard library
    outcome = std::unexpected(unwritable(options_.folder));
  }
  const auto why = static_cast<Stop>(progress_->stop.load());
  // Removed while `running_` is still set, so a new download of this model cannot begin filling
  // the folder while it is being deleted.
  if (why == Stop::Cancel) {
    std::error_code error;
    fs::remove_all(options_.folder / ".downloads" / whisper::flat_name(id), error);
  }
  std::lock_guard lock(mutex_);
  // Only a real failure leaves a sentence to show; success, a cancel and a shutdown clear it.
  if (why == Stop::No && !outcome) failures_[id] = outcome.error();
  else failures_.erase(id);
  // The last step, under the lock: from here download() may start another model, and those waiting
  // in stop_running() go on.
  running_.reset();
  ended_.notify_all();
}

// The caller holds `mutex_`. A running download is reported first, even over an unusable folder of
// the same model; otherwise the disk is asked on each call, so a folder changed by hand shows at
// once.
ModelState ModelDownloads::state_locked(const CatalogueModel& model) const {
  ModelState s;
  s.id = model.id;
  s.name = model.name;
  s.languages = model.languages;
  const auto known = hub_sizes_.find(model.id);
  s.size_bytes = known != hub_sizes_.end() ? known->second : model.size_bytes;
  s.total_bytes = s.size_bytes;
  if (const auto failed = failures_.find(model.id); failed != failures_.end()) s.message = failed->second;
  if (running_ == model.id) {
    s.state = "downloading";
    s.downloaded_bytes = progress_->downloaded;
    if (progress_->total != 0) s.total_bytes = progress_->total;
    s.bytes_per_second = progress_->rate;
    return s;
  }
  const fs::path own = options_.folder / whisper::flat_name(model.id);
  std::error_code error;
  if (whisper::holds_model(own)) {
    s.state = "ready";
    s.downloaded_bytes = s.total_bytes;
  } else {
    // Something holds the model's name but is not a usable model, a dangling link included.
    s.state = fs::exists(fs::symlink_status(own, error)) ? "damaged" : "absent";
  }
  return s;
}

// One lock for the whole list, so it is a single moment's picture, with at most one model
// downloading.
std::vector<ModelState> ModelDownloads::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ModelState> out;
  for (const auto& model : model_catalogue()) out.push_back(state_locked(model));
  return out;
}

std::optional<ModelState> ModelDownloads::state(const std::string& id) const {
  const auto* model = find_in_catalogue(id);
  if (model == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  return state_locked(*model);
}

// Returns the state at once while the worker goes on. Asking again for the running model or for
// one already present is no error; another model during a download is refused as busy.
std::expected<ModelState, ModelDownloads::Refusal> ModelDownloads::download(const std::string& id) {
  const auto* model = find_in_catalogue(id);
  if (model == nullptr) return std::unexpected(Refusal::Unknown);
  std::lock_guard lock(mutex_);
  if (running_ == id) return state_locked(*model);
  if (running_) return std::unexpected(Refusal::Busy);
  if (whisper::holds_model(options_.folder / whisper::flat_name(id))) return state_locked(*model);
  failures_.erase(id);
  // Joining with the lock held cannot deadlock: an empty `running_` means run() is past its locked
  // part.
  if (worker_.joinable()) worker_.join();  // the last download's thread, already ending
  // A fresh object, so neither the last download's counts nor its stop value reach this one. It
  // has to be in place before the thread starts.
  progress_ = std::make_shared<Progress>();
  running_ = id;
  worker_ = std::thread([this, id] { run(id); });
  return state_locked(*model);
}

// For the running model this blocks until the worker has ended and cleaned up. Otherwise it clears
// the failure sentence and the staged files, under the lock so that no download starts meanwhile.
void ModelDownloads::cancel(const std::string& id) {
  std::unique_lock lock(mutex_);
  if (running_ == id) {
    stop_running(Stop::Cancel, lock);  // its thread removes what it fetched
    return;
  }
  // What a failed download left for a later one to resume.
  failures_.erase(id);
  std::error_code error;
  fs::remove_all(options_.folder / ".downloads" / whisper::flat_name(id), error);
}

std::expected<void, std::string> ModelDownloads::remove(const std::string& id) {
  cancel(id);
  std::lock_guard lock(mutex_);
  // cancel() has let go of the lock, so another caller may have started the model again in
  // between.
  if (running_ == id) return std::unexpected("The model " + id + " is downloading again; remove it once it is ready.");
  const std::string flat = whisper::flat_name(id);
  const fs::path own = options_.folder / flat;
  std::error_code error;
  // Nothing to remove counts as success.
  if (!fs::exists(fs::symlink_status(own, error))) return {};
  // Out of the engine's sight at once, then removed.
  fs::create_directories(options_.folder / ".downloads", error);
  const fs::path leaving = leaving_name(options_.folder / ".downloads", flat, "removed");
  // Renaming is one step while deleting large files takes time, so a half-deleted folder does not
  // appear under the model's name.
  if (::rename(own.c_str(), leaving.c_str()) != 0)
    return std::unexpected("The model " + id + " could not be removed from " + options_.folder.string() + ".");
  fs::remove_all(leaving, error);
  if (error) return std::unexpected("The model " + id + " could not be removed from " + options_.folder.string() + ".");
  return {};
}

// Waits without stopping anything: true as soon as no download runs, false if one still does at
// the deadline.
bool ModelDownloads::wait_until_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, deadline, [&] { return !running_; });
}

}  // namespace local_service
