#pragma once
// A client of the local service's dictation protocol, as the app speaks it, for tests and
// benchmarks that run the service for real.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace talvira::testing {

namespace stream_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using json = nlohmann::json;

struct Dictated {
  json result;  // the "result" message; empty when the stream did not become ready
  std::chrono::steady_clock::duration finish_to_result{};
};

// One dictation as the app runs it: the session request, the stream, 10 ms frames at the
// pace of speech, "finish", and the "result" message. Throws on a network failure.
inline Dictated dictate(std::uint16_t port, const std::string& pcm, const std::string& language) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);  // our own service on loopback
  const asio::ip::tcp::endpoint service(asio::ip::make_address("127.0.0.1"), port);

  beast::ssl_stream<beast::tcp_stream> https(io, tls);
  beast::get_lowest_layer(https).connect(service);
  https.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> create{http::verb::post, "/desktop/dictations", 11};
  create.set(http::field::host, "localhost");
  create.set(http::field::content_type, "application/json");
  create.body() = json{{"language", language}}.dump();
  create.prepare_payload();
  http::write(https, create);
  beast::flat_buffer buffer;
  http::response<http::string_body> created;
  http::read(https, buffer, created);
  const json session = json::parse(created.body());
  const std::string id = session.at("id");

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  beast::get_lowest_layer(ws).connect(service);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/desktop/stream/" + id);
  beast::flat_buffer message;
  ws.read(message);
  if (beast::buffers_to_string(message.data()) != R"({"type":"ready"})") return {};
  ws.binary(true);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0, frame = 0; at < pcm.size(); at += 320, ++frame) {
    std::this_thread::sleep_until(start + frame * std::chrono::milliseconds(10));
    ws.write(asio::buffer(pcm.data() + at, std::min<std::size_t>(320, pcm.size() - at)));
  }
  ws.text(true);
  const std::string finish = R"({"type":"finish"})";
  const auto finished = std::chrono::steady_clock::now();
  ws.write(asio::buffer(finish));
  for (;;) {
    message.clear();
    ws.read(message);
    json answer = json::parse(beast::buffers_to_string(message.data()), nullptr, false);
    if (answer.is_object() && answer.value("type", "") == "result") {
      return Dictated{answer, std::chrono::steady_clock::now() - finished};
    }
  }
}

}  // namespace stream_client_detail

using stream_client_detail::dictate;
using stream_client_detail::Dictated;

}  // namespace talvira::testing
