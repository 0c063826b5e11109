// The local service program itself: started as a process, spoken to as the app does (the
// session request over HTTPS, then the recording stream over WSS with 10 ms frames at the
// pace of speech), several dictations at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>

#include "local_service/dictations.h"
#include "local_service/fake_transcriber.h"
#include "local_service/librivox.h"
#include "local_service/stream_client.h"

namespace talvira::testing {
namespace {

constexpr double kWordErrorBound = 0.40;  // as for the engine alone

std::filesystem::path program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "talvira-local-service";
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// The program run with `args`; its output is read until it exits or 30 s have passed.
class Program {
 public:
  // `open_files`, when given, is the program's limit of open descriptors.
  explicit Program(std::vector<std::string> args, std::optional<rlim_t> open_files = std::nullopt) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string path = program().string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits the limit; this process gets its own back at once.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (open_files) {
      const rlimit lowered{*open_files, own.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (open_files) ::setrlimit(RLIMIT_NOFILE, &own);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The port from the "listening on https://localhost:<port>" line; 0 if it never came.
  // The output read while waiting is kept and counted in what stop() returns.
  std::uint16_t wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, n);
      const auto at = seen.find("localhost:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        early_out_ = seen;
        return static_cast<std::uint16_t>(std::stoi(seen.substr(at + 10)));
      }
    }
    ADD_FAILURE() << "the service never said it was listening; it wrote: " << seen;
    return 0;
  }

  // What the program wrote before it said it was listening (that line included).
  const std::string& listening_output() const { return early_out_; }

  // Ends the program at once, as a crash or a power cut would.
  void kill_hard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Asks the program to stop and collects the rest of its output.
  Finished stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait_exit();
  }

  Finished wait_exit() {
    Finished done;
    done.out = std::exchange(early_out_, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(p, 2, 200) <= 0) continue;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) (i == 0 ? out_open : err_open) = false;
        else (i == 0 ? done.out : done.err).append(buffer, n);
      }
    }
    if (out_open || err_open) {
      ADD_FAILURE() << "the program did not end within 30 s";
      return done;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return done;
  }

 private:
  std::string early_out_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(LocalServiceProgram, TranscribesDictationsStreamedAtTheSameTime) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u) << "pocketsphinx-testdata is not installed";
  Program service({"--port", "0"});  // the default engine
  const std::uint16_t port = service.wait_listening();
  ASSERT_NE(port, 0);
  const std::string token = sign_in(port);

  // All five at once, plus one in German: each has its own decoder.
  std::vector<nlohmann::json> results(recordings.size() + 1);
  std::vector<std::thread> speakers;
  for (std::size_t i = 0; i <= recordings.size(); ++i) {
    speakers.emplace_back([&, i] {
      const bool german = i == recordings.size();
      try {
        results[i] = dictate(port, recordings[german ? 1 : i].pcm, german ? "de" : "en", token).result;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dictation " << i << ": " << e.what();
      }
    });
  }
  for (auto& speaker : speakers) speaker.join();

  std::vector<std::string> transcripts;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    EXPECT_EQ(results[i].value("state", ""), "complete") << results[i].dump();
    transcripts.push_back(results[i].value("text", ""));
  }
  EXPECT_LT(word_error_rate(recordings, transcripts), kWordErrorBound) << ::testing::PrintToString(transcripts);
  EXPECT_EQ(results.back().value("code", ""), "unsupported_language") << results.back().dump();

  // The speech library's own reports appear nowhere in the program's output.
  const Finished done = service.stop();
  EXPECT_EQ(done.status, 0);
  std::istringstream lines(done.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("talvira-local-service listening on ") || line.starts_with("dictation ")) << line;
  }
  // Its own stderr holds only the German dictation's failure, for whoever runs the service.
  EXPECT_TRUE(done.err.starts_with("talvira-local-service: dictation ")) << done.err;
  EXPECT_TRUE(
      done.err.ends_with(": The local service understands only English. Choose English or automatic as the "
                         "speaking language.\n"))
      << done.err;
  EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 1) << done.err;
}

// The Whisper engine as the app chooses it (in the session request) and as the command line
// does: the words with capitals and punctuation, live words while the audio arrives, and a
// sentence for a model that is not there.
TEST(LocalServiceProgram, TranscribesWithTheWhisperModelTheAppOrTheCommandLineChooses) {
  const char* tiny = std::getenv("TALVIRA_WHISPER_TINY");
  if (tiny == nullptr) GTEST_SKIP() << "TALVIRA_WHISPER_TINY names no whisper-tiny folder";
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u) << "pocketsphinx-testdata is not installed";
  const std::string& words = recordings[0].pcm;  // "And Mr. John Dashwood had then leisure ..."
  for (const bool from_command_line : {false, true}) {
    SCOPED_TRACE(from_command_line ? "--engine whisper" : "chosen by the session request");
    Program service(from_command_line ? std::vector<std::string>{"--port", "0", "--engine", "whisper", "--model", tiny}
                                      : std::vector<std::string>{"--port", "0"});
    const std::uint16_t port = service.wait_listening();
    ASSERT_NE(port, 0);
    const std::string token = sign_in(port);
    const nlohmann::json engine =
        from_command_line ? nlohmann::json(nullptr) : nlohmann::json{{"kind", "whisper"}, {"model", tiny}};
    StreamSession session(port, token, "auto", engine);
    ASSERT_TRUE(session.ready);
    const auto heard = session.converse(words, true);
    std::vector<std::string> partials;
    nlohmann::json result;
    for (const auto& message : heard) {
      if (message.message.value("type", "") == "partial") partials.push_back(message.message.value("text", ""));
      if (message.message.value("type", "") == "result") result = message.message;
    }
    EXPECT_EQ(result.value("text", ""),
              "And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to "
              "do for them.")
        << result.dump();
    ASSERT_FALSE(partials.empty()) << "no live words";
    EXPECT_TRUE(std::any_of(partials.begin(), partials.end(), [](const std::string& p) {
      return p.find("John Dashwood") != std::string::npos;
    })) << ::testing::PrintToString(partials);
    EXPECT_EQ(service.stop().status, 0);
  }

  // A model the app names that is not on this computer: the dictation says so.
  Program service({"--port", "0"});
  const std::uint16_t port = service.wait_listening();
  const std::string token = sign_in(port);
  const nlohmann::json missing{{"kind", "whisper"}, {"model", "example/no-such-model"}};
  const nlohmann::json result = dictate(port, recordings[1].pcm, "en", token, false, missing).result;
  EXPECT_EQ(result.value("code", ""), "engine_model") << result.dump();
  EXPECT_EQ(service.stop().status, 0);
  // And one the command line names stops the program at once, with the sentence.
  Program refused({"--port", "0", "--engine", "whisper", "--model", "/nonexistent/whisper"});
  const Finished done = refused.wait_exit();
  EXPECT_NE(done.status, 0);
  EXPECT_EQ(done.err, "talvira-local-service: The model folder /nonexistent/whisper does not exist.\n");
}

// A user who cancels may have said something private: with a hosted transcription server,
// nothing of it may leave the machine, and nothing of it stays.
TEST(LocalServiceProgram, ACancelledDictationIsNeitherTranscribedNorSent) {
  FakeTranscriber server({.hold = true});
  Program service({"--port", "0", "--engine", "http", "--http-url", server.url()});
  const std::uint16_t port = service.wait_listening();
  ASSERT_NE(port, 0);
  // Only the signed-in app may open a dictation.
  EXPECT_EQ(https_request(port, boost::beast::http::verb::post, "/desktop/dictations", "", "{}").status, 401u);
  const std::string token = sign_in(port);
  std::string pcm;
  for (int i = 0; i < 32000; ++i) pcm += static_cast<char>((i * 29) & 0xff);
  auto remove = [&](const std::string& id) {
    EXPECT_EQ(https_request(port, boost::beast::http::verb::delete_, "/desktop/dictations/" + id, token).status, 204u);
  };
  auto get_status = [&](const std::string& id) {
    return https_request(port, boost::beast::http::verb::get, "/desktop/dictations/" + id, token).status;
  };
  // The app's ways of throwing a recording away before "finish".
  struct Case {
    const char* what;
    std::function<void(StreamSession&)> run;
  } cases[] = {
      {"cancelled while recording",
       [&](StreamSession& s) {
         s.send(pcm, false);
         remove(s.id);
         s.close();
       }},
      {"too short",
       [&](StreamSession& s) {
         s.send(pcm.substr(0, 6400), false);
         remove(s.id);
         s.close();
       }},
      {"failed before submission",
       [&](StreamSession& s) {
         s.send(pcm, false);
         s.close();  // the stream broke; the app's clean-up deletes the dictation afterwards
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         remove(s.id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamSession session(port, token, "en");
    ASSERT_TRUE(session.ready);
    c.run(session);
    EXPECT_EQ(get_status(session.id), 404u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " recordings reached the server";

  // Cancelled after "finish", while the server transcribes: the upload is abandoned.
  StreamSession late(port, token, "en");
  late.send(pcm, false);
  late.finish();
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  remove(late.id);
  EXPECT_TRUE(server.wait_for_hang_ups(1, std::chrono::seconds(20))) << "the upload went on after the delete";
  EXPECT_EQ(get_status(late.id), 404u);
  EXPECT_EQ(service.stop().status, 0);
}

TEST(LocalServiceProgram, StopsAtStartWithOneLineWhenItCannotTranscribe) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
    const char* key = nullptr;  // the API key's variable holds it
  } cases[] = {
      {{"--engine", "kaldi"},
       2,
       "talvira-local-service: Unknown engine \"kaldi\" (choose pocketsphinx, whisper, http or scripted).\n"},
      {{"--model", "/nonexistent"},
       1,
       "talvira-local-service: The PocketSphinx model is missing: /nonexistent/en-us does not exist (install "
       "pocketsphinx-en-us or give --model).\n"},
      {{"--engine", "http"}, 1, "talvira-local-service: The http engine needs --http-url.\n"},
      {{"--port"}, 2, "talvira-local-service: --port needs a value.\n"},
      // The app gives up 95 s after "finish"; a longer wait would hold the dictation for nobody.
      {{"--http-timeout", "3600"},
       2,
       "talvira-local-service: --http-timeout needs a number of seconds from 1 to 95.\n"},
      // It would become extra headers at the server.
      {{"--engine", "http", "--http-url", "https://api.example.com/v1/audio/transcriptions"},
       1,
       "talvira-local-service: The transcription server's API key must be one line of text without control "
       "characters.\n",
       "sk-one\r\nX-Injected: yes"},
      // Its password is never written out.
      {{"--engine", "http", "--http-url", "https://alice:hunter2@[::1/v1/audio/transcriptions"},
       1,
       "talvira-local-service: The transcription address \"https://[::1/v1/audio/transcriptions\" is not a URL.\n"},
  };
  for (const auto& c : cases) {
    if (c.key) ::setenv("TALVIRA_TRANSCRIPTION_API_KEY", c.key, 1);
    Program run(c.args);
    ::unsetenv("TALVIRA_TRANSCRIPTION_API_KEY");
    const Finished done = run.wait_exit();
    EXPECT_EQ(done.status, c.status) << c.args[0];
    EXPECT_EQ(done.err, c.line);
    EXPECT_EQ(done.out, "");
  }
  Program help({"--help"});
  const Finished done = help.wait_exit();
  EXPECT_EQ(done.status, 0);
  for (const char* option :
       {"--port", "--engine", "--model", "--http-url", "--http-model", "--http-key-env", "--no-spoken-punctuation"}) {
    EXPECT_NE(done.out.find(option), std::string::npos) << option;
  }
}

namespace http_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One request to 127.0.0.1:port, over plain HTTP or (with `ca_file`) over TLS trusting only
// that CA and checking the name `host`. Throws when the connection or the check fails.
http::response<http::string_body> request(std::uint16_t port, http::verb verb, const std::string& target,
                                          const std::string& body = {}, const std::string& ca_file = {},
                                          const std::string& host = "localhost") {
  asio::io_context io;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  if (ca_file.empty()) {
    beast::tcp_stream plain(io);
    plain.connect(to);
    http::write(plain, req);
    http::read(plain, buffer, res);
    return res;
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca_file);
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> secure(io, tls);
  SSL_set_tlsext_host_name(secure.native_handle(), host.c_str());
  secure.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(secure).connect(to);
  secure.handshake(asio::ssl::stream_base::client);
  http::write(secure, req);
  http::read(secure, buffer, res);
  return res;
}

}  // namespace http_detail

TEST(LocalServiceProgram, ServesWithItsOwnCertificateAndTheSignInPageOverPlainHttp) {
  namespace http = boost::beast::http;
  char pattern[] = "/tmp/talvira-service-certificate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const std::string folder = (root / "talvira-local-service").string();
  const std::string ca = folder + "/ca.pem";
  {
    Program service({"--engine", "scripted", "--port", "0", "--certificate-folder", folder, "--browser-sign-in"});
    const std::uint16_t port = service.wait_listening();
    ASSERT_NE(port, 0);
    const std::string& line = service.listening_output();
    const auto page_at = line.find("(sign-in page http://127.0.0.1:");
    ASSERT_NE(page_at, std::string::npos) << line;
    const auto page_port = static_cast<std::uint16_t>(std::stoi(line.substr(page_at + 31)));

    // The API over TLS, trusted through the CA the service wrote, for both loopback names.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      EXPECT_EQ(http_detail::request(port, http::verb::get, "/desktop/quota", {}, ca, host).result_int(), 401u) << host;
    }
    EXPECT_THROW(http_detail::request(port, http::verb::get, "/desktop/quota", {}, ca, "example.com"), std::exception);

    // Asked for, the sign-in page over plain HTTP approves at once and sends the browser back to the
    // app's loopback callback; the issuer is the TLS address the app talks to.
    auto registered = http_detail::request(port, http::verb::post, "/desktop/oauth/register",
                                           R"({"redirect_uris":["http://127.0.0.1:5/callback"]})", ca);
    ASSERT_EQ(registered.result_int(), 201u) << registered.body();
    const std::string client = nlohmann::json::parse(registered.body()).at("client_id");
    auto page = http_detail::request(page_port, http::verb::get,
                                     "/desktop/oauth/authorize?client_id=" + client +
                                         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=s1"
                                         "&response_type=code&scope=dictation&code_challenge_method=S256"
                                         "&code_challenge=abc",
                                     {}, {}, "127.0.0.1");
    EXPECT_EQ(page.result_int(), 302u);
    const std::string location(page[http::field::location]);
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:5/callback?code=")) << location;
    EXPECT_TRUE(location.ends_with("&state=s1&iss=https%3A%2F%2Flocalhost%3A" + std::to_string(port))) << location;

    // Nothing else is served in the clear.
    for (auto [verb, target] :
         {std::pair{http::verb::get, "/desktop/quota"}, std::pair{http::verb::post, "/desktop/oauth/token"},
          std::pair{http::verb::post, "/desktop/oauth/authorize"}}) {
      EXPECT_EQ(http_detail::request(page_port, verb, target, "{}", {}, "127.0.0.1").result_int(), 404u) << target;
    }
    EXPECT_EQ(service.stop().status, 0);
  }

  // A key that others can read stops the next start with one line, before any port opens.
  ::chmod((folder + "/server.key").c_str(), 0644);
  Program refused({"--engine", "scripted", "--port", "0", "--certificate-folder", folder});
  const Finished done = refused.wait_exit();
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "talvira-local-service: " + folder +
                          "/server.key can be read by other users; make it private (chmod 600) or remove it, then "
                          "start the service again.\n");
  std::filesystem::remove_all(root);
}

// The sign-in page serves only the browser sign-in: without --browser-sign-in its port is
// never opened, so a program that holds it cannot keep the service from starting.
TEST(LocalServiceProgram, OpensTheSignInPagesPortOnlyForTheBrowserSignIn) {
  namespace asio = boost::asio;
  asio::io_context io;
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::tcp::acceptor taken(io, any);
  std::uint16_t free_port = 0;
  {
    asio::ip::tcp::acceptor probe(io, any);
    free_port = probe.local_endpoint().port();
  }
  for (const std::uint16_t page_port : {taken.local_endpoint().port(), free_port}) {
    SCOPED_TRACE(page_port == free_port ? "a free page port" : "a page port another program holds");
    Program service({"--engine", "scripted", "--port", "0", "--page-port", std::to_string(page_port)});
    const std::uint16_t port = service.wait_listening();
    ASSERT_NE(port, 0);
    EXPECT_EQ(service.listening_output().find("sign-in page"), std::string::npos) << service.listening_output();
    if (page_port == free_port) {
      asio::ip::tcp::socket client(io);
      boost::system::error_code refused;
      client.connect({asio::ip::make_address("127.0.0.1"), page_port}, refused);
      EXPECT_TRUE(refused) << "something listens on the sign-in page's port";
    }
    EXPECT_EQ(https_request(port, boost::beast::http::verb::get, "/desktop/health", "").status, 200u);
    EXPECT_EQ(service.stop().status, 0);
  }
}

// Plain connections to 127.0.0.1:port that send nothing (or, `slow`, the start of a TLS
// record a byte at a time), as any account of this computer may open them; closed when this
// goes.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~Flood() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t opened() const { return fds_.size(); }

  // Trickles a TLS record's head and then zeros, one byte per 200 ms, on the newest
  // connection, until the service closes it or `stop` is set.
  void trickle(const std::atomic<bool>& stop) {
    const unsigned char head[] = {0x16, 0x03, 0x01, 0x02, 0x00};
    for (std::size_t i = 0; !stop; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
      const unsigned char byte = i < sizeof head ? head[i] : 0;
      if (::send(fds_.back(), &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  // How many of the connections the service has closed (each read ends or fails), after
  // waiting up to `limit` for all of them.
  std::size_t closed_within(std::chrono::seconds limit) {
    std::vector<bool> closed(fds_.size(), false);
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count < fds_.size() && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (closed[i]) continue;
        char buffer[256];
        const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed[i] = true;
          ++count;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  }

 private:
  std::vector<int> fds_;
};

// GET /desktop/health, given `limit` to answer; its status, or 0 when it did not.
unsigned health(std::uint16_t port, std::chrono::seconds limit) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  unsigned status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        beast::ssl_stream<beast::tcp_stream> https(io, stream_client_detail::client_tls());
        beast::get_lowest_layer(https).expires_after(limit);  // for every step below
        co_await beast::get_lowest_layer(https).async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                              asio::use_awaitable);
        co_await https.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        http::request<http::empty_body> request{http::verb::get, "/desktop/health", 11};
        request.set(http::field::host, "localhost");
        co_await http::async_write(https, request, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        co_await http::async_read(https, buffer, response, asio::use_awaitable);
        status = response.result_int();
      },
      [](const std::exception_ptr&) {});
  io.run();
  return status;
}

// Any account of this computer can open connections without a credential. Neither a flood
// of them nor one kept slow or silent makes the service deaf: it closes them within seconds,
// the owner's dictation goes through meanwhile, and the health answer comes at once
// afterwards. Both with descriptors to spare and with too few for the flood.
TEST(LocalServiceProgram, AFloodOfConnectionsWithoutACredentialNeverMakesItDeaf) {
  const std::string pcm(32000, '\x01');
  for (const rlim_t open_files : {64, 28}) {
    SCOPED_TRACE("at most " + std::to_string(open_files) + " open files");
    Program service({"--engine", "scripted", "--port", "0"}, open_files);
    const std::uint16_t port = service.wait_listening();
    ASSERT_NE(port, 0);
    const std::string token = sign_in(port);
    {
      Flood flood(port, 120);
      ASSERT_EQ(flood.opened(), 120u);
      struct Slow {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Slow() {
          stop = true;
          if (thread.joinable()) thread.join();
        }
      } slow;
      slow.thread = std::thread([&] { flood.trickle(slow.stop); });
      ASSERT_EQ(health(port, std::chrono::seconds(5)), 200u) << "deaf while the connections are held";
      EXPECT_EQ(dictate(port, pcm, "en", token, false).result.value("text", ""), local_service::transcript_for(pcm));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(flood.closed_within(std::chrono::seconds(20)), 120u) << "connections kept open without a credential";
    }
    EXPECT_EQ(health(port, std::chrono::seconds(5)), 200u);
    EXPECT_EQ(dictate(port, pcm, "en", token, false).result.value("text", ""), local_service::transcript_for(pcm));
    EXPECT_EQ(service.stop().status, 0);
  }
}

// Runs `command` through the shell as nobody (another account of this computer); its output.
std::string as_nobody(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + command + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(LocalServiceProgram, OnlyItsOwnUserIsAnsweredAndARestartForgetsNothing) {
  char pattern[] = "/tmp/talvira-service-owner-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  ::chmod(pattern, 0755);  // another account may look for the folder inside
  const std::filesystem::path folder = root / "talvira-local-service";
  const std::vector<std::string> args{"--engine", "scripted", "--port", "0", "--certificate-folder", folder.string()};
  const std::string pcm(32000, '\x01');

  auto service = std::make_unique<Program>(args);
  std::uint16_t port = service->wait_listening();
  ASSERT_NE(port, 0);
  const nlohmann::json tokens = pair_with(port, folder);
  const std::string access = tokens.at("access_token");
  EXPECT_EQ(dictate(port, pcm, "en", access, false).result.value("state", ""), "complete");

  // Killed and started again: the same sign-in still works, its refresh too.
  service->kill_hard();
  service = std::make_unique<Program>(args);
  port = service->wait_listening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(dictate(port, pcm, "en", access, false).result.value("text", ""), local_service::transcript_for(pcm));
  auto refreshed = https_request(port, boost::beast::http::verb::post, "/desktop/oauth/token", "",
                                 nlohmann::json{{"grant_type", "refresh_token"},
                                                {"refresh_token", tokens.at("refresh_token")},
                                                {"client_id", tokens.at("client_id")},
                                                {"resource", "https://localhost:" + std::to_string(port) + "/desktop"}}
                                     .dump());
  EXPECT_EQ(refreshed.status, 200u) << refreshed.body;

  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  // Another account can read nothing of the folder and gets a 401 from every route but the
  // health answer, also while it keeps asking; the owner's dictation goes on meanwhile.
  ASSERT_EQ(as_nobody("id -u"), "65534\n");
  EXPECT_EQ(as_nobody("cat " + (folder / "pairing-secret").string() + " >/dev/null 2>&1 && echo READ"), "");
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string curl = "curl -sk -o /dev/null -w \"%{http_code}\\n\" ";
  const std::string probes =
      curl + base + "/desktop/health; " + curl +
      "-X POST -d \"{\\\"redirect_uris\\\":[\\\"http://127.0.0.1:5/callback\\\"]}\" " + base +
      "/desktop/oauth/register; " + curl +
      "-X POST -d \"{\\\"grant_type\\\":\\\"urn:talvira:pairing\\\",\\\"pairing_secret\\\":\\\"guess\\\"}\" " + base +
      "/desktop/oauth/token; " + curl + "-X POST " + base + "/desktop/dictations; " + curl + base + "/desktop/quota; " +
      curl + "-H \"Authorization: Bearer guess\" " + base + "/desktop/dictations/x; " + curl + base +
      "/desktop/anything";
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::string seen;
  std::thread stranger([&] {
    while (!done) {
      seen = as_nobody(probes);
      ++rounds;
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dictate(port, pcm, "en", access, true).result.value("text", ""), local_service::transcript_for(pcm));
  }
  done = true;
  stranger.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(seen, "200\n401\n401\n401\n401\n401\n401\n")
      << "health, register, token, dictations, quota, a dictation, any path";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace talvira::testing
