#pragma once
// A small transcription endpoint on plain HTTP on loopback: it answers one request with a
// scripted status, body and delay, and keeps what it received.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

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
  };

  explicit FakeTranscriber(Answer answer) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer] { serve_one(answer); });
  }
  ~FakeTranscriber() {
    // A server nobody called is still waiting in accept: call it once and hang up.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket caller(io_);
    caller.connect(acceptor_.local_endpoint(), ignored);
    caller.close(ignored);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/audio/transcriptions";
  }
  // What arrived; waits up to 20 s for it.
  ReceivedRequest received() {
    if (received_future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
    return received_future_.get();
  }

 private:
  void serve_one(const Answer& answer) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return received_.set_value({});
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser, ec);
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
    received_.set_value(std::move(got));
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = answer.body;
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::promise<ReceivedRequest> received_;
  std::future<ReceivedRequest> received_future_ = received_.get_future();
  std::thread thread_;
};

}  // namespace talvira::testing
