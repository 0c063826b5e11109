#pragma once
// A small transcription endpoint on plain HTTP on loopback: it answers every request with a
// scripted status, body and delay (or holds its answers until the test releases them), and
// keeps what it received. Pointed at as a proxy, it shows what would have gone through one.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvira::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeTranscriber {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body = R"({"text":" Hello world."})";
    std::chrono::milliseconds delay{0};
    bool hold = false;  // answers only after release()
  };

  explicit FakeTranscriber(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~FakeTranscriber() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The acceptor is still waiting: call it once so it sees that it is done.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket caller(io_);
    caller.connect(acceptor_.local_endpoint(), ignored);
    caller.close(ignored);
    accepting_.join();
    for (auto& t : serving_) t.join();
  }

  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string url() const { return proxy_url() + "/v1/audio/transcriptions"; }

  // The first request; waits up to 20 s for it (an empty request when none came).
  ReceivedRequest received() {
    if (!wait_for_requests(1, std::chrono::seconds(20))) return {};
    std::lock_guard lock(mutex_);
    return requests_.front();
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_for_requests(std::size_t count, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
  }
  // Held answers go out now.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Callers that hung up while their answer was held.
  bool wait_for_hang_ups(unsigned count, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return hung_up_ >= count; });
  }

 private:
  void accept_all() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (ec || stopping_) return;
      serving_.emplace_back(
          [this, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))] { serve(*s); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    ReceivedRequest got;
    const auto& request = parser.get();
    got.method = std::string(request.method_string());
    got.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      got.headers[name] = std::string(field.value());
    }
    got.body = request.body();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(got));
    }
    changed_.notify_all();
    if (answer_.hold && !hold_until_released(socket)) return;
    if (answer_.delay.count() > 0) std::this_thread::sleep_for(answer_.delay);
    http::response<http::string_body> response{static_cast<http::status>(answer_.status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = answer_.body;
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Waits for release() or the end of the test; false when the caller hung up first.
  bool hold_until_released(boost::asio::ip::tcp::socket& socket) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return released_ || stopping_; })) {
          return !stopping_;
        }
      }
      pollfd p{socket.native_handle(), POLLIN, 0};
      char byte = 0;
      if (poll(&p, 1, 0) == 1 && recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        {
          std::lock_guard lock(mutex_);
          hung_up_ += 1;
        }
        changed_.notify_all();
        return false;
      }
    }
  }

  const Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
  unsigned hung_up_ = 0;
  std::vector<std::thread> serving_;  // joined after the acceptor, which adds to it
  std::thread accepting_;
};

}  // namespace talvira::testing
