#pragma once
// The LibriVox sentences that Debian's pocketsphinx-testdata installs, with their reference
// words, and the word error rate over a set of transcripts.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace talvira::testing {

struct Recording {
  std::string name;
  std::string pcm;  // 16 kHz mono s16le
  std::vector<std::string> reference;
};

inline const std::filesystem::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string clean;
    for (char c : word) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!clean.empty()) words.push_back(clean);
  }
  return words;
}

// The samples of a RIFF/WAVE file's "data" chunk.
inline std::string wav_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return {};
}

// The five recordings in the order of the reference transcription; empty when the package
// is missing.
inline std::vector<Recording> librivox_recordings() {
  std::vector<Recording> out;
  std::ifstream lines(kLibrivox / "transcription");
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Recording r;
    r.name = line.substr(open + 1, close - open - 1);
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag)) text.erase(at, std::strlen(tag));
    }
    r.reference = words_of(text);
    r.pcm = wav_samples(kLibrivox / (r.name + ".wav"));
    out.push_back(std::move(r));
  }
  return out;
}

inline std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Word errors over the whole set divided by the reference words (transcripts[i] belongs to
// recordings[i]).
inline double word_error_rate(const std::vector<Recording>& recordings, const std::vector<std::string>& transcripts) {
  std::size_t errors = 0, words = 0;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    errors += edit_distance(recordings[i].reference, words_of(i < transcripts.size() ? transcripts[i] : ""));
    words += recordings[i].reference.size();
  }
  return words == 0 ? 1.0 : static_cast<double>(errors) / static_cast<double>(words);
}

}  // namespace talvira::testing
