#pragma once
// A client of the local service's dictation protocol, as the app speaks it, for tests and
// benchmarks that run the service for real: the owner's pairing for a token, the
// session request, the recording stream, GET and DELETE.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "local_service/oauth.h"
#include "local_service/pairing_secret.h"
#include "local_service/user_certificate.h"

namespace talvira::testing {

namespace stream_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;

// A message from the service, with when it arrived after the first audio frame went out.
struct Heard {
  std::chrono::steady_clock::duration at{};
  json message;  // null when it was no JSON
};

struct Dictated {
  json result;  // the "result" message; empty when the stream did not become ready
  std::chrono::steady_clock::duration finish_to_result{};
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string location;
};

inline asio::ssl::context& client_tls() {
  static asio::ssl::context tls = [] {
    asio::ssl::context made(asio::ssl::context::tls_client);
    made.set_verify_mode(asio::ssl::verify_none);  // our own service on loopback
    return made;
  }();
  return tls;
}

// One HTTPS request on a connection of its own; `token` empty sends no bearer header.
inline Answer https_request(std::uint16_t port, http::verb method, const std::string& target, const std::string& token,
                            const std::string& body = "") {
  asio::io_context io;
  beast::ssl_stream<beast::tcp_stream> https(io, client_tls());
  beast::get_lowest_layer(https).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(https).connect({asio::ip::make_address("127.0.0.1"), port});
  https.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "localhost");
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  request.prepare_payload();
  http::write(https, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(https, buffer, response);
  return Answer{response.result_int(), response.body(), std::string(response[http::field::location])};
}

// The owner's tokens, as the app gets them: the pairing secret read from the service's
// folder (the user's own by default) traded for a sign-in.
inline json pair_with(std::uint16_t port,
                      const std::filesystem::path& folder = *local_service::user_certificate_folder()) {
  std::ifstream in(folder / local_service::kPairingSecretFile);
  std::string secret((std::istreambuf_iterator<char>(in)), {});
  auto tokens = https_request(port, http::verb::post, "/desktop/oauth/token", "",
                              json{{"grant_type", local_service::kPairingGrant},
                                   {"pairing_secret", secret},
                                   {"resource", "https://localhost:" + std::to_string(port) + "/desktop"}}
                                  .dump());
  if (tokens.status != 200) throw std::runtime_error("pairing: " + std::to_string(tokens.status) + " " + tokens.body);
  return json::parse(tokens.body);
}

inline std::string sign_in(std::uint16_t port) { return pair_with(port).at("access_token"); }

// One dictation's session and stream, step by step.
class StreamSession {
 public:
  // Creates the dictation and opens its stream; throws when either is refused. `engine`,
  // when given, is the session request's engine choice.
  StreamSession(std::uint16_t port, const std::string& token, const std::string& language,
                const json& engine = nullptr) {
    json body{{"language", language}};
    if (!engine.is_null()) body["engine"] = engine;
    auto created = https_request(port, http::verb::post, "/desktop/dictations", token, body.dump());
    if (created.status != 201)
      throw std::runtime_error("session request: " + std::to_string(created.status) + " " + created.body);
    id = json::parse(created.body).at("id");
    ws_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io_, client_tls());
    beast::get_lowest_layer(*ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(120));
    ws_->next_layer().handshake(asio::ssl::stream_base::client);
    ws_->set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& request) { request.set(http::field::authorization, "Bearer " + token); }));
    ws_->handshake("localhost", "/desktop/stream/" + id);
    beast::flat_buffer message;
    ws_->read(message);
    ready = beast::buffers_to_string(message.data()) == R"({"type":"ready"})";
  }

  // 10 ms frames, at the pace of speech when `paced`.
  void send(const std::string& pcm, bool paced = true) {
    ws_->binary(true);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0, frame = 0; at < pcm.size(); at += 320, ++frame) {
      if (paced) std::this_thread::sleep_until(start + frame * std::chrono::milliseconds(10));
      ws_->write(asio::buffer(pcm.data() + at, std::min<std::size_t>(320, pcm.size() - at)));
    }
  }

  void finish() {
    ws_->text(true);
    const std::string finish = R"({"type":"finish"})";
    ws_->write(asio::buffer(finish));
  }

  // The "result" message.
  json result() {
    for (;;) {
      beast::flat_buffer message;
      ws_->read(message);
      json answer = json::parse(beast::buffers_to_string(message.data()), nullptr, false);
      if (answer.is_object() && answer.value("type", "") == "result") return answer;
    }
  }

  // Sends the audio in 10 ms frames (at the pace of speech when `paced`) and then "finish",
  // reading the service's messages all the while, as the app does; returns them in order,
  // up to the end of the stream.
  std::vector<Heard> converse(const std::string& pcm, bool paced = true) {
    std::vector<Heard> heard;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pace(io_);
          ws_->binary(true);
          for (std::size_t at = 0, frame = 0; at < pcm.size(); at += 320, ++frame) {
            if (paced) {
              pace.expires_at(start + frame * std::chrono::milliseconds(10));
              co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [ec, n] =
                co_await ws_->async_write(asio::buffer(pcm.data() + at, std::min<std::size_t>(320, pcm.size() - at)),
                                          asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
          }
          const std::string finish = R"({"type":"finish"})";
          ws_->text(true);
          co_await ws_->async_write(asio::buffer(finish), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            beast::flat_buffer message;
            auto [ec, n] = co_await ws_->async_read(message, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            heard.push_back(Heard{std::chrono::steady_clock::now() - start,
                                  json::parse(beast::buffers_to_string(message.data()), nullptr, false)});
          }
        },
        asio::detached);
    io_.restart();
    io_.run();
    return heard;
  }

  // Every message up to the end of the stream.
  std::vector<json> rest() {
    std::vector<json> messages;
    for (;;) {
      beast::flat_buffer message;
      boost::system::error_code ec;
      ws_->read(message, ec);
      if (ec) return messages;
      messages.push_back(json::parse(beast::buffers_to_string(message.data()), nullptr, false));
    }
  }

  // Reads until the service closes the stream; its close code and reason (none when the
  // connection just ended).
  websocket::close_reason closed_with() {
    boost::system::error_code ec;
    while (!ec) {
      beast::flat_buffer message;
      ws_->read(message, ec);
    }
    return ws_->reason();
  }

  // Hangs up without a closing handshake, as the app does.
  void close() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  std::string id;
  bool ready = false;

 private:
  asio::io_context io_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
};

// One dictation as the app runs it: the session request, the stream, 10 ms frames at the
// pace of speech, "finish", and the "result" message. Throws on a network failure.
inline Dictated dictate(std::uint16_t port, const std::string& pcm, const std::string& language,
                        const std::string& token, bool paced = true, const json& engine = nullptr) {
  StreamSession session(port, token, language, engine);
  if (!session.ready) return {};
  session.send(pcm, paced);
  const auto finished = std::chrono::steady_clock::now();
  session.finish();
  json result = session.result();
  return Dictated{result, std::chrono::steady_clock::now() - finished};
}

}  // namespace stream_client_detail

using stream_client_detail::Answer;
using stream_client_detail::dictate;
using stream_client_detail::Dictated;
using stream_client_detail::Heard;
using stream_client_detail::https_request;
using stream_client_detail::pair_with;
using stream_client_detail::sign_in;
using stream_client_detail::StreamSession;

}  // namespace talvira::testing
