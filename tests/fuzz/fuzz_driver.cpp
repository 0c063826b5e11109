// The bounded fuzz driver used when the targets are built without libFuzzer (the g++
// build that `make test` runs). It replays every file it is given (directories are read
// in name order), then feeds a fixed number of inputs made from them by a small
// deterministic mutator: the same build, corpus and round count give the same inputs.
//
//   <target> [--rounds=N] [--seed=N] [--dict=FILE] PATH...
//
// FUZZ_ROUNDS in the environment overrides --rounds. A dictionary file has libFuzzer's
// format (one "token" per line, \\, \" and \xNN escapes), so both engines share it. When an
// invariant breaks, the input is written to fuzz-crash-<target> in the working folder
// before the target aborts, ready to be replayed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tokens of a libFuzzer dictionary: the quoted part of every line that has one.
std::vector<std::string> read_dictionary(const std::filesystem::path& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.starts_with("#") || open == std::string::npos || close <= open) continue;
    std::string token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close && hex_digit(line[i + 2]) >= 0 && hex_digit(line[i + 3]) >= 0) {
        token += static_cast<char>(hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3]));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::uint32_t seed, std::vector<std::string> dictionary) : rng_(seed), dictionary_(std::move(dictionary)) {}

  std::string mutate(std::string s, const std::vector<std::string>& pool) {
    const int steps = 1 + static_cast<int>(pick(6));
    for (int step = 0; step < steps; ++step) {
      const std::size_t at = pick(s.size() + 1);
      switch (pick(9)) {
        case 0:  // change a byte
          if (at < s.size()) s[at] = static_cast<char>(rng_());
          break;
        case 1:  // flip a bit
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
          break;
        case 2:  // drop a run
          if (at < s.size()) s.erase(at, 1 + pick(8));
          break;
        case 3:  // a dictionary token, or an interesting byte without one
        case 4:
          s.insert(at, dictionary_.empty() ? std::string(1, "\0\x7f\x80\xff\"\\{}[]:,"[pick(12)])
                                           : dictionary_[pick(dictionary_.size())]);
          break;
        case 5:  // a long run of one byte (limits)
          s.insert(at, std::string(1 + pick(pick(16) == 0 ? 200000 : 600), static_cast<char>(rng_())));
          break;
        case 6:  // repeat a slice (nesting, duplicate keys)
          if (at < s.size()) {
            std::string slice = s.substr(at, 1 + pick(64));
            for (std::size_t n = 1 + pick(pick(8) == 0 ? 5000 : 4); n > 0; --n) s.insert(at, slice);
          }
          break;
        case 7:  // splice in part of another input
          if (!pool.empty()) {
            const std::string& other = pool[pick(pool.size())];
            std::size_t from = pick(other.size() + 1);
            s.insert(at, other.substr(from, pick(other.size() - from + 1)));
          }
          break;
        default:  // cut the end off
          s.resize(at);
          break;
      }
    }
    return s;
  }

  std::size_t pick(std::size_t bound) { return bound == 0 ? 0 : rng_() % bound; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> dictionary_;
};

std::string g_target;
std::string g_current;

std::string g_crash_file;

// Runs inside a signal handler: only calls that are safe there.
void save_current(int) {
  int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < g_current.size();) {
    ssize_t n = ::write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void run_one(const std::string& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  g_target = std::filesystem::path(argv[0]).filename().string();
  g_crash_file = "fuzz-crash-" + g_target;
  // One shot: after saving the input the signal takes its default course.
  struct sigaction on_crash {};
  on_crash.sa_handler = save_current;
  on_crash.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &on_crash, nullptr);

  long rounds = 0;
  std::uint32_t seed = 20261215;
  std::vector<std::string> dictionary;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::atol(argv[i] + 9);
    } else if (arg.starts_with("--seed=")) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    } else if (arg.starts_with("--dict=")) {
      dictionary = read_dictionary(argv[i] + 7);
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> found;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (std::filesystem::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such input: %s\n", g_target.c_str(), argv[i]);
      return 2;
    }
  }
  if (const char* env = std::getenv("FUZZ_ROUNDS")) rounds = std::atol(env);

  std::vector<std::string> pool;
  for (const auto& file : files) {
    pool.push_back(read_file(file));
    run_one(pool.back());
  }
  if (pool.empty()) pool.emplace_back();

  Mutator mutator(seed, std::move(dictionary));
  const std::size_t seeds = pool.size();
  for (long i = 0; i < rounds; ++i) {
    std::string input = mutator.mutate(pool[mutator.pick(pool.size())], pool);
    run_one(input);
    // Keep some of the inputs as parents, so mutations stack up over the run.
    if (pool.size() < seeds + 256 && input.size() < 65536 && mutator.pick(16) == 0) pool.push_back(std::move(input));
  }
  std::printf("%s: %zu corpus inputs and %ld new inputs, no invariant broken\n", g_target.c_str(), files.size(),
              rounds);
  return 0;
}
