#pragma once
// A stand-in for a language model's chat completions server on loopback: HTTPS with the
// local service's development certificate (which dev and test builds trust), connections
// kept open between requests as llama.cpp's server and Ollama keep them. It answers each
// request with the scripted answer of the moment (by default the user's words in capitals
// with a full stop, as a tidied chat completion) and keeps what it received.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"

namespace talvira {
std::string_view development_certificate_pem();
std::string_view development_key_pem();
}  // namespace talvira

namespace talvira::testing {

class StandInChat {
 public:
  struct Received {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    json body;                                   // null when it was not JSON
  };
  struct Answer {
    unsigned status = 200;
    std::string body;  // empty: the default tidied completion of the user's words
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };

  // A chat completion whose first choice says `content`.
  static std::string completion(std::string_view content) {
    return json{{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", json::array({json{{"index", 0},
                                              {"message", json{{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}}
        .dump();
  }

  // Over TLS with the development certificate, or plain HTTP as a model's server on this
  // computer usually answers.
  explicit StandInChat(bool plain_http = false)
      : plain_http_(plain_http),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const auto cert = development_certificate_pem();
    const auto key = development_key_pem();
    tls_.use_certificate_chain(boost::asio::buffer(cert.data(), cert.size()));
    tls_.use_private_key(boost::asio::buffer(key.data(), key.size()), boost::asio::ssl::context::pem);
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~StandInChat() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket caller(io_);
    caller.connect(acceptor_.local_endpoint(), ignored);
    caller.close(ignored);
    accepting_.join();
    for (auto& t : serving_) t.join();
  }
  StandInChat(const StandInChat&) = delete;
  StandInChat& operator=(const StandInChat&) = delete;

  std::string url() const {
    return std::string(plain_http_ ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/chat/completions";
  }
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<Received> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(serving_.size());
  }

 private:
  using Stream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  void accept_all() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (ec || stopping_) return;
      // Answers go out whole at once, as a server that sets TCP_NODELAY sends them: without
      // it the answer's second TLS record waits for the client's delayed ACK (40 ms) on a
      // new connection.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      const int fd = socket.native_handle();
      open_.push_back(fd);
      serving_.emplace_back([this, fd, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))] {
        if (plain_http_) {
          serve(*s);
        } else {
          Stream stream(std::move(*s), tls_);
          boost::system::error_code handshake;
          stream.handshake(boost::asio::ssl::stream_base::server, handshake);
          if (!handshake) serve(stream);
        }
        // Forgotten before the socket closes, so the destructor never shuts a reused number.
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
      });
    }
  }

  // The user's words, as a model that tidies them would give them back.
  static std::string tidied(const json& body) {
    std::string words;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"])
        if (message.is_object() && message.value("role", "") == "user" && message.contains("content") &&
            message["content"].is_string())
          words = message["content"].get<std::string>();
    }
    if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    return words + ".";
  }

  template <class AnyStream>
  void serve(AnyStream& stream) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& request = parser.get();
      Received got;
      got.target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        got.headers[name] = std::string(field.value());
      }
      got.body = parse_json_strict(request.body()).value_or(json(nullptr));
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
        requests_.push_back(got);
      }
      if (answer.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, answer.delay, [&] { return stopping_; })) return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.set(http::field::content_type, answer.content_type);
      response.body() = answer.body.empty() ? completion(tidied(got.body)) : answer.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  const bool plain_http_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  std::vector<Received> requests_;
  std::vector<int> open_;
  bool stopping_ = false;
  std::vector<std::thread> serving_;  // joined after the acceptor, which adds to it
  std::thread accepting_;
};

}  // namespace talvira::testing
