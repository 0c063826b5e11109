#include "core/http_client.h"

#include <curl/curl.h>

#include <pthread.h>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/loopback_trust.h"
#include "core/trust_store.h"

namespace talvira {

namespace {

// Sorts object keys by rewriting the value as nlohmann's map-backed json, whose keys are
// ordered by std::string comparison (byte order).
nlohmann::json sorted_copy(const json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = sorted_copy(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return nlohmann::json(value);
}

// The resumption of one awaiting coroutine. Used exactly once: by the HTTP thread when the
// transfer ends, or dropped unused when the awaiting io_context is destroyed first.
struct Waiter {
  std::mutex mutex;
  std::function<void(HttpResponse)> resume;  // posts to the awaiting executor

  // Returns false when the waiter was already resumed or abandoned.
  bool finish(HttpResponse response) {
    std::lock_guard lock(mutex);
    if (!resume) return false;
    // Posting happens under the lock so that it either precedes the owning context's
    // shutdown (and the queued handler is destroyed by it) or is skipped entirely.
    auto fn = std::move(resume);
    resume = nullptr;
    fn(std::move(response));
    return true;
  }
  std::function<void(HttpResponse)> abandon() {
    std::lock_guard lock(mutex);
    return std::exchange(resume, nullptr);
  }
};

// Per execution context: the waiters of coroutines running there. When the context is
// destroyed with transfers still running, their handlers are destroyed with it instead of
// being posted to a context that no longer exists.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    waiters_.push_back(waiter);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(waiters_);
    }
    for (auto& weak : waiters) {
      if (auto waiter = weak.lock()) {
        auto dropped = waiter->abandon();  // destroyed here, outside the waiter's lock
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string json_request_body(const json& value) {
  return sorted_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct HttpClient::Impl {
  struct Transfer {
    std::uint64_t id = 0;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string url;
    std::string bearer;
    std::string body;
    std::size_t body_limit = 0;
    bool plain_http = false;
    std::shared_ptr<Waiter> waiter;
    // The roots when this URL's host is a loopback host that adds the local service's CA;
    // then no redirect is followed, so that CA never vouches for another host. Every other
    // host gets the process's shared store.
    std::string loopback_roots;
    bool follows_redirects = true;
    // For a loopback host: its port, named when its certificate is refused, and where
    // "localhost" is connected to.
    std::optional<std::uint16_t> loopback_port;
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;

    HttpResponse response;
    // The head being received; it is the final one when it is neither informational nor
    // a redirect that curl is about to follow.
    long head_status = 0;
    bool head_has_location = false;
    std::map<std::string, std::string> head_headers;
    bool final_head = false;
    bool oversized = false;
  };

  CURLM* multi = nullptr;
  std::thread thread;
  bool loop_ended = false;  // under `mutex`
  std::condition_variable ended;

  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancelled;

  // Owned by the HTTP thread.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;

  Impl() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    multi = curl_multi_init();
    if (!multi) throw std::runtime_error("curl_multi_init failed");
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http");
      loop();
      std::lock_guard lock(mutex);
      loop_ended = true;
      ended.notify_all();
    });
  }

  ~Impl() {
    if (!stop(std::chrono::milliseconds::max())) return;
    curl_multi_cleanup(multi);
  }

  // Ends the loop and drops every transfer; false (the thread left running, detached) when
  // the loop did not end within `limit`.
  bool stop(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mutex);
      stopping = true;
      curl_multi_wakeup(multi);
      const bool done = limit == std::chrono::milliseconds::max()
                            ? (ended.wait(lock, [this] { return loop_ended; }), true)
                            : ended.wait_for(lock, limit, [this] { return loop_ended; });
      if (!done) {
        if (thread.joinable()) thread.detach();
        return false;
      }
    }
    if (thread.joinable()) thread.join();
    for (auto& [id, transfer] : running) {
      curl_multi_remove_handle(multi, transfer->easy.get());
      transfer->waiter->finish(HttpResponse{});
    }
    running.clear();
    std::deque<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard lock(mutex);
      queued.swap(incoming);
    }
    for (auto& transfer : queued) transfer->waiter->finish(HttpResponse{});
    return true;
  }

  std::uint64_t take_id() {
    std::lock_guard lock(mutex);
    return next_id++;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->head_status = 0;
      t->head_has_location = false;
      t->head_headers.clear();
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long status = 0;
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
        t->head_status = status;
      }
    } else if (line == "\r\n" || line == "\n") {
      bool informational = t->head_status >= 100 && t->head_status < 200;
      bool followed_redirect =
          t->follows_redirects && t->head_status >= 300 && t->head_status < 400 && t->head_has_location;
      if (!informational && !followed_redirect) {
        t->final_head = true;
        t->response.status = t->head_status;
        t->response.headers = t->head_headers;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      if (name == "location") t->head_has_location = true;
      t->head_headers[name] = std::string(value);
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->response.body.size() + n > t->body_limit) {
      t->oversized = true;
      return 0;  // stops the transfer at once
    }
    t->response.body.append(data, n);
    return n;
  }

  static CURLcode on_tls_context(CURL*, void* context, void*) {
    return use_trust_store(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, t->plain_http ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    std::string host;
    std::uint16_t port = 443;
    if (auto parsed = boost::urls::parse_absolute_uri(t->url)) {
      host = std::string(parsed->host_address());
      if (parsed->scheme_id() == boost::urls::scheme::http) port = 80;
      if (parsed->has_port() && !parsed->port().empty()) port = parsed->port_number();
    }
    if (is_loopback_host(host)) t->loopback_port = port;
    if (const std::string address = connect_address(host); address != host) {
      // "localhost::127.0.0.1:": any port of the name, at that address and the same port.
      t->connect_to.reset(curl_slist_append(nullptr, (host + "::" + address + ":").c_str()));
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to.get());
    }
    // A service on this computer is reached directly: curl would send even "localhost"
    // through a proxy named in https_proxy or ALL_PROXY, which cannot reach this machine's
    // loopback and would learn the request's host. Every other host follows the proxy
    // settings as given.
    if (is_loopback_host(host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    t->follows_redirects = !adds_loopback_ca(host);
    if (!t->follows_redirects) t->loopback_roots = trusted_roots_for_host(host);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follows_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Credentials never follow a redirect to another host, port or scheme.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (t->follows_redirects) {
      // No file or folder of roots: the shared store goes into each TLS context as it is set up.
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_tls_context);
    } else {
      curl_blob blob{t->loopback_roots.data(), t->loopback_roots.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!t->bearer.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
      curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, t->bearer.c_str());
    }
    curl_multi_add_handle(multi, e);
    running.emplace(t->id, std::move(t));
  }

  void finish(Transfer& t, CURLcode result) {
    HttpResponse& r = t.response;
    if (result == CURLE_OK && t.final_head) {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status) r.status = status;
      r.outcome = HttpResponse::Outcome::Complete;
    } else if (t.oversized) {
      r.outcome = HttpResponse::Outcome::Oversized;
    } else if (t.final_head) {
      r.outcome = HttpResponse::Outcome::Interrupted;
    } else {
      r.outcome = HttpResponse::Outcome::NotSent;
    }
    if (r.outcome == HttpResponse::Outcome::NotSent) {
      r.status = 0;
      r.body.clear();
      r.headers.clear();
      if (result == CURLE_PEER_FAILED_VERIFICATION) r.refused_loopback_port = t.loopback_port;
    }
    t.waiter->finish(std::move(r));
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::vector<std::uint64_t> drop;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        fresh.swap(incoming);
        drop.swap(cancelled);
      }
      for (auto& t : fresh) start(std::move(t));
      for (auto id : drop) {
        auto it = running.find(id);
        if (it == running.end()) continue;
        curl_multi_remove_handle(multi, it->second->easy.get());
        it->second->waiter->finish(HttpResponse{});
        running.erase(it);
      }
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        std::uint64_t id = 0;
        for (auto& [key, t] : running)
          if (t->easy.get() == msg->easy_handle) id = key;
        auto it = running.find(id);
        if (it == running.end()) continue;
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi, it->second->easy.get());
        finish(*it->second, result);
        running.erase(it);
      }
      // Sleeps until a socket is ready, one of curl's own timers is due, or new work
      // arrives through curl_multi_wakeup; an idle client does not wake up.
      curl_multi_poll(multi, nullptr, 0, 24 * 60 * 60 * 1000, nullptr);
    }
  }
};

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}

HttpClient::~HttpClient() = default;

bool HttpClient::stop(std::chrono::milliseconds limit) { return impl_->stop(limit); }

namespace {

// Hands one transfer to the HTTP thread and arranges for the awaiting coroutine to be
// resumed on its own executor. A named type rather than a lambda inside a co_await, so
// the transfer has exactly one owner at every step.
struct StartTransfer {
  std::shared_ptr<HttpClient::Impl> impl;
  std::unique_ptr<HttpClient::Impl::Transfer> transfer;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = std::make_shared<Waiter>();
    waiter->resume = [shared, executor](HttpResponse response) {
      asio::post(executor, [shared, response = std::move(response)]() mutable {
        asio::get_associated_cancellation_slot(*shared).clear();
        (std::move(*shared))(std::move(response));
      });
    };
    asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context)).add(waiter);
    if (!transfer->easy) {
      waiter->finish(HttpResponse{});
      return;
    }
    transfer->waiter = waiter;
    transfer->id = impl->take_id();
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
      std::weak_ptr<HttpClient::Impl> weak = impl;
      slot.assign([weak, id = transfer->id](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->cancel(id);
      });
    }
    impl->submit(std::move(transfer));
  }
};

}  // namespace

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto transfer = std::make_unique<Impl::Transfer>();
  transfer->easy.reset(curl_easy_init());
  if (CURL* e = transfer->easy.get()) {
    transfer->url = std::move(request.url);
    transfer->bearer = request.bearer.value_or("");
    transfer->body_limit = request.body_limit;
    transfer->plain_http = request.plain_http;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    if (request.body) {
      transfer->body = json_request_body(*request.body);
      headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    transfer->headers.reset(headers);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "POST" || request.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, transfer->body.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(
      StartTransfer{impl_, std::move(transfer)}, asio::use_awaitable);
}

namespace {
std::atomic<HttpClient*> built_client{nullptr};
}  // namespace

HttpClient& http_client() {
  static HttpClient* client = [] {
    auto* c = new HttpClient();
    built_client.store(c);
    return c;
  }();
  return *client;
}

bool stop_http_client(std::chrono::milliseconds limit) {
  HttpClient* client = built_client.load();
  return client ? client->stop(limit) : true;
}

}  // namespace talvira
