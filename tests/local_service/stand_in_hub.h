#pragma once
// A stand-in for the Hugging Face hub on 127.0.0.1 over plain HTTP: the file list of a model
// (GET /api/models/<id>/tree/main, each file's size and, for large files, the SHA-256 of its
// true content) and its files (GET /<id>/resolve/main/<file>, with the large files' digest as
// ETag), with the faults a download meets on demand: a connection cut in the middle of a
// file, Range requests honoured (206) or not (200), a file served damaged, a status for every
// request of a model (404, 401), and a server that trickles. It counts the bytes it served.
//
// One thread accepts, one thread serves each connection (one request, then closed); all are
// joined when the hub goes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"

namespace talvira::testing {

class StandInHub {
 public:
  struct Model {
    std::map<std::string, std::string> files;   // name -> content
    std::vector<std::string> large;             // files listed with an "lfs" digest
    unsigned status = 0;                        // when not 0, every request for the model gets it
    std::map<std::string, std::size_t> cut_at;  // file -> the connection closes at this byte, once
    std::map<std::string, int> damaged;         // file -> served with a wrong byte this many times
    bool ranges = true;                         // answers a Range request with 206
    std::size_t trickle = 0;                    // bytes per 20 ms when not 0
  };

  StandInHub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the stand-in hub cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StandInHub() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void add(const std::string& id, Model model) {
    std::lock_guard lock(mutex_);
    models_[id] = std::move(model);
  }
  // Changes a model's faults while the hub runs.
  template <class Change>
  void change(const std::string& id, Change change) {
    std::lock_guard lock(mutex_);
    change(models_.at(id));
  }

  // One request for a file: its Range header ("" for none) and the bytes of the body
  // written to the client.
  struct Asked {
    std::string range;
    std::size_t served = 0;
  };
  // The requests for a file, in order; "tree" names the file list.
  std::vector<Asked> asked(const std::string& id, const std::string& file) const {
    std::lock_guard lock(mutex_);
    const auto it = asked_.find(id + "/" + file);
    return it == asked_.end() ? std::vector<Asked>{} : it->second;
  }
  // Bytes of the file's body written to clients, over every request.
  std::size_t served(const std::string& id, const std::string& file) const {
    std::size_t bytes = 0;
    for (const auto& a : asked(id, file)) bytes += a.served;
    return bytes;
  }

  static std::string sha256_hex(const std::string& content) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto b : talvira::sha256(content)) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(int fd, unsigned status, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Stand-in\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return answer(fd, 400, "");
    const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
    std::string range;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      const auto end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      if (line.size() > 6 && (line.starts_with("Range:") || line.starts_with("range:"))) range = line.substr(7);
      at = end;
    }
    static const std::string kTree = "/api/models/";
    if (path.starts_with(kTree) && path.ends_with("/tree/main")) {
      return serve_list(fd, path.substr(kTree.size(), path.size() - kTree.size() - 10));
    }
    const auto resolve = path.find("/resolve/main/");
    if (resolve == std::string::npos) return answer(fd, 404, "{}");
    serve_file(fd, path.substr(1, resolve - 1), path.substr(resolve + 14), range);
  }

  void serve_list(int fd, const std::string& id) {
    nlohmann::json list = nlohmann::json::array();
    {
      std::lock_guard lock(mutex_);
      asked_[id + "/tree"].push_back({});
      const auto it = models_.find(id);
      if (it == models_.end()) return refuse(fd, 404);
      if (it->second.status != 0) return refuse(fd, it->second.status);
      for (const auto& [name, content] : it->second.files) {
        nlohmann::json entry{{"type", "file"}, {"oid", "0000"}, {"size", content.size()}, {"path", name}};
        const auto& large = it->second.large;
        if (std::find(large.begin(), large.end(), name) != large.end())
          entry["lfs"] = {{"oid", sha256_hex(content)}, {"size", content.size()}, {"pointerSize", 134}};
        list.push_back(entry);
      }
      list.push_back({{"type", "file"}, {"oid", "1111"}, {"size", 10}, {"path", "README.md"}});
    }
    answer(fd, 200, list.dump());
  }

  void refuse(int fd, unsigned status) {
    // Called with the lock held: the answer is small enough for the socket's buffer.
    answer(fd, status, R"({"error":"stand-in"})");
  }

  void serve_file(int fd, const std::string& id, const std::string& name, const std::string& range) {
    std::string content;
    std::string etag;
    std::optional<std::size_t> cut;
    bool ranges = true;
    std::size_t trickle = 0;
    std::size_t request = 0;
    {
      std::lock_guard lock(mutex_);
      auto& requests = asked_[id + "/" + name];
      request = requests.size();
      requests.push_back({range, 0});
      const auto it = models_.find(id);
      if (it == models_.end()) return refuse(fd, 404);
      Model& model = it->second;
      if (model.status != 0) return refuse(fd, model.status);
      const auto file = model.files.find(name);
      if (file == model.files.end()) return refuse(fd, 404);
      content = file->second;
      if (std::find(model.large.begin(), model.large.end(), name) != model.large.end()) etag = sha256_hex(content);
      if (auto d = model.damaged.find(name); d != model.damaged.end() && d->second > 0) {
        --d->second;
        content[content.size() / 2] ^= 0x5a;
      }
      if (auto c = model.cut_at.find(name); c != model.cut_at.end()) {
        cut = c->second;
        model.cut_at.erase(c);
      }
      ranges = model.ranges;
      trickle = model.trickle;
    }
    std::size_t from = 0;
    if (ranges && range.starts_with("bytes=")) from = std::stoull(range.substr(6));
    if (from > content.size()) return answer(fd, 416, "");
    std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                      std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
    head += "Content-Length: " + std::to_string(content.size() - from) + "\r\nAccept-Ranges: bytes\r\n";
    if (!etag.empty()) head += "ETag: \"" + etag + "\"\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    std::size_t at = from;
    const std::size_t end = cut && *cut > from ? std::min(*cut, content.size()) : content.size();
    while (at < end && !stopping_) {
      const std::size_t piece = trickle == 0 ? end - at : std::min(trickle, end - at);
      if (!send_all(fd, std::string_view(content).substr(at, piece))) return;
      at += piece;
      {
        std::lock_guard lock(mutex_);
        asked_[id + "/" + name][request].served += piece;
      }
      if (trickle != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A cut: the connection closes with the rest of the file unsent.
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, Model> models_;
  std::map<std::string, std::vector<Asked>> asked_;
};

}  // namespace talvira::testing
