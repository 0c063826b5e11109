#include "local_service/engines/whisper/tokenizer.h"

#include "local_service/engines/whisper/unicode_classes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <queue>

namespace local_service::whisper {

namespace {

// GPT-2's byte <-> character map: the printable Latin-1 bytes stand for themselves, every
// other byte for a character from U+0100 up, in byte order, so that each token is
// printable text.
struct ByteMap {
  std::array<char32_t, 256> character{};
  std::array<int, 0x200> byte{};  // character -> byte, -1 where none
};

ByteMap make_byte_map() {
  ByteMap map;
  map.byte.fill(-1);
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    map.character[b] = printable ? static_cast<char32_t>(b) : next++;
    map.byte[map.character[b]] = b;
  }
  return map;
}

const ByteMap& byte_map() {
  static const ByteMap map = make_byte_map();
  return map;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The code points of `text`; each maximal ill-formed part (a byte that cannot start a
// sequence, or a sequence cut short) becomes one U+FFFD, as Unicode recommends and Python's
// and Rust's lossy decoders do.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      visit(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, c = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, c = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      visit(kReplacement);
      ++i;
      continue;
    }
    int j = 1;
    for (; j < length; ++j) {
      if (i + j >= n) break;
      const unsigned char next = s[i + j];
      if (next < (j == 1 ? low : 0x80) || next > (j == 1 ? high : 0xBF)) break;
      c = (c << 6) | (next & 0x3F);
    }
    visit(j == length ? c : kReplacement);
    i += j;
  }
}

std::string file_sentence(const std::filesystem::path& path, std::string_view what) {
  return "The Whisper model's " + path.filename().string() + " " + std::string(what) + " (" + path.string() + ").";
}

// "<|1.23|>": the model's time stamps, which the reference keeps apart from the other added
// tokens.
bool is_timestamp(std::string_view token) {
  if (!token.starts_with("<|") || !token.ends_with("|>")) return false;
  token = token.substr(2, token.size() - 4);
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(token.substr(0, dot)) && digits(token.substr(dot + 1));
}

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// Splits text as GPT-2's pattern does, matched at each position with its alternatives in
// order: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Calls `word(first, end)` with code point indices.
template <typename Word>
void split_words(const std::vector<char32_t>& text, Word word) {
  const std::size_t n = text.size();
  std::vector<CharClass> classes(n);
  std::transform(text.begin(), text.end(), classes.begin(), char_class);
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = text[i];
    if (c == '\'' && i + 1 < n) {
      const char32_t a = text[i + 1];
      const char32_t b = i + 2 < n ? text[i + 2] : 0;
      std::size_t length = 0;
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        length = 2;
      } else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
        length = 3;
      }
      if (length > 0) {
        word(i, i + length);
        i += length;
        continue;
      }
    }
    if (classes[i] != CharClass::Space || (c == ' ' && i + 1 < n && classes[i + 1] != CharClass::Space)) {
      // A run of one class (letters, numbers, or anything else but space), after an optional
      // space.
      const std::size_t start = c == ' ' ? i + 1 : i;
      const CharClass kind = classes[start];
      std::size_t end = start + 1;
      while (end < n && classes[end] == kind) ++end;
      word(i, end);
      i = end;
      continue;
    }
    // White space: the run, less its last character when a word follows (that space goes
    // with the word), unless the run is that one character.
    std::size_t end = i;
    while (end < n && classes[end] == CharClass::Space) ++end;
    if (end < n && end - i >= 2) --end;
    word(i, end);
    i = end;
  }
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::load(const std::filesystem::path& folder) {
  Tokenizer t;
  const auto vocab_path = folder / "vocab.json";
  const auto vocab = read_json(vocab_path);
  if (!vocab) return std::unexpected(file_sentence(vocab_path, "is missing or not JSON"));
  if (!vocab->is_object() || vocab->empty()) {
    return std::unexpected(file_sentence(vocab_path, "is not an object of tokens and their ids"));
  }

  auto add = [&t](const std::string& token, const nlohmann::json& id_value) {
    if (!id_value.is_number_integer()) return false;
    const auto id = id_value.get<long long>();
    if (id < 0 || id > (1 << 24)) return false;
    if (static_cast<std::size_t>(id) >= t.tokens_.size()) {
      t.tokens_.resize(id + 1);
      t.is_added_.resize(id + 1);
    }
    t.tokens_[id] = token;
    t.ids_[token] = static_cast<int>(id);
    return true;
  };
  for (const auto& [token, id] : vocab->items()) {
    if (!add(token, id)) return std::unexpected(file_sentence(vocab_path, "gives \"" + token + "\" no valid id"));
  }
  const auto& map = byte_map();
  for (int b = 0; b < 256; ++b) {
    std::string token;
    append_utf8(token, map.character[b]);
    const auto it = t.ids_.find(token);
    if (it == t.ids_.end()) return std::unexpected(file_sentence(vocab_path, "lacks a token for every byte"));
    t.byte_ids_[b] = it->second;
  }

  const auto merges_path = folder / "merges.txt";
  std::ifstream merges(merges_path, std::ios::binary);
  if (!merges) return std::unexpected(file_sentence(merges_path, "is missing or unreadable"));
  int rank = 0, line_number = 0;
  for (std::string line; std::getline(merges, line);) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line_number == 1 && line.starts_with("#version"))) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0 || line.find(' ', space + 1) != std::string::npos) {
      return std::unexpected(
          file_sentence(merges_path, "has a line that is not two tokens: line " + std::to_string(line_number)));
    }
    const std::string left = line.substr(0, space), right = line.substr(space + 1);
    const auto l = t.ids_.find(left), r = t.ids_.find(right), merged = t.ids_.find(left + right);
    if (l == t.ids_.end() || r == t.ids_.end() || merged == t.ids_.end()) {
      return std::unexpected(file_sentence(
          merges_path, "merges tokens that vocab.json does not have: line " + std::to_string(line_number)));
    }
    const auto key = static_cast<std::uint64_t>(l->second) << 32 | static_cast<std::uint32_t>(r->second);
    t.merges_.try_emplace(key, Merge{rank++, merged->second});  // the first rank of a pair counts
  }

  // The added tokens, and the special ones the map names (<|endoftext|>, which vocab.json
  // already holds).
  auto mark_added = [&t](const std::string& token, int id) {
    t.added_[token] = id;
    t.is_added_[id] = true;
  };
  const auto added_path = folder / "added_tokens.json";
  const auto tokenizer_path = folder / "tokenizer.json";
  if (std::filesystem::exists(added_path)) {
    const auto added = read_json(added_path);
    if (!added || !added->is_object()) {
      return std::unexpected(file_sentence(added_path, "is not an object of tokens and their ids"));
    }
    for (const auto& [token, id] : added->items()) {
      if (!add(token, id)) return std::unexpected(file_sentence(added_path, "gives \"" + token + "\" no valid id"));
      mark_added(token, id.get<int>());
    }
  } else {
    const auto whole = read_json(tokenizer_path);
    if (!whole) {
      return std::unexpected("The Whisper model folder has neither added_tokens.json nor a readable tokenizer.json (" +
                             folder.string() + ").");
    }
    const auto list = whole->find("added_tokens");
    if (list == whole->end() || !list->is_array()) {
      return std::unexpected(file_sentence(tokenizer_path, "has no list of added tokens"));
    }
    for (const auto& entry : *list) {
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (!entry.is_object() || content == entry.end() || !content->is_string() || id == entry.end() ||
          !add(content->get<std::string>(), *id)) {
        return std::unexpected(file_sentence(tokenizer_path, "has an added token without its text and id"));
      }
      mark_added(content->get<std::string>(), id->get<int>());
    }
  }
  if (const auto specials = read_json(folder / "special_tokens_map.json"); specials && specials->is_object()) {
    auto mark = [&](const nlohmann::json& value) {
      const nlohmann::json* text = &value;
      if (value.is_object() && value.contains("content")) text = &value["content"];
      if (!text->is_string()) return;
      if (const auto it = t.ids_.find(text->get<std::string>()); it != t.ids_.end()) mark_added(it->first, it->second);
    };
    for (const auto& [key, value] : specials->items()) {
      if (value.is_array()) {
        for (const auto& item : value) mark(item);
      } else {
        mark(value);
      }
    }
  }
  t.is_timestamp_.resize(t.tokens_.size());
  for (const auto& [token, id] : t.added_) t.is_timestamp_[id] = is_timestamp(token);
  t.start_of_prev_ = t.token_id("<|startofprev|>").value_or(-1);
  t.start_of_transcript_ = t.token_id("<|startoftranscript|>").value_or(-1);
  return t;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  // A prompt (<|startofprev|> and the previous text) ends at <|startoftranscript|>; without
  // one, all of it is prompt.
  if (!ids.empty() && start_of_prev_ >= 0 && ids.front() == start_of_prev_) {
    const auto start = std::find(ids.begin(), ids.end(), start_of_transcript_);
    ids = ids.subspan(start == ids.end() ? ids.size() : static_cast<std::size_t>(start - ids.begin()));
  }
  const auto& map = byte_map();
  std::string text, bytes;
  auto flush = [&] {
    for_each_code_point(bytes, [&](char32_t c) { append_utf8(text, c); });
    bytes.clear();
  };
  for (const int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) continue;
    if (is_added_[id]) {
      // The bytes on either side of a time stamp are text of their own (a character cut by
      // one is two broken ones); the other added tokens leave no trace.
      if (is_timestamp_[id]) flush();
      continue;
    }
    for_each_code_point(tokens_[id], [&](char32_t c) {
      if (c < map.byte.size() && map.byte[c] >= 0) {
        bytes += static_cast<char>(map.byte[c]);
      } else {
        append_utf8(bytes, c);  // not a byte's character: no vocabulary of this kind has one
      }
    });
  }
  flush();
  return text;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::vector<char32_t> code_points;
  for_each_code_point(text, [&](char32_t c) { code_points.push_back(c); });
  std::vector<int> ids;
  std::string word;
  split_words(code_points, [&](std::size_t first, std::size_t end) {
    word.clear();
    for (std::size_t i = first; i < end; ++i) append_utf8(word, code_points[i]);
    const auto pieces = bpe(word);
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  });
  return ids;
}

// The word's bytes as their own tokens, then the pair of neighbours with the best (lowest)
// merge rank merged, the leftmost first among equals, until no neighbours merge: each
// merge updates only its neighbours' pairs, so a long word costs n log n.
std::vector<int> Tokenizer::bpe(std::string_view word) const {
  struct Symbol {
    int id;
    int prev;
    int next;
  };
  std::vector<Symbol> symbols(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    symbols[i] = {byte_ids_[static_cast<unsigned char>(word[i])], static_cast<int>(i) - 1,
                  i + 1 < word.size() ? static_cast<int>(i) + 1 : -1};
  }
  if (symbols.size() < 2) return symbols.empty() ? std::vector<int>{} : std::vector<int>{symbols[0].id};

  struct Candidate {
    int rank;
    int left;
    int left_id;
    int right_id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    if (left < 0 || symbols[left].next < 0) return;
    const int right = symbols[left].next;
    const auto key = static_cast<std::uint64_t>(symbols[left].id) << 32 | static_cast<std::uint32_t>(symbols[right].id);
    if (const auto it = merges_.find(key); it != merges_.end()) {
      queue.push({it->second.rank, left, symbols[left].id, symbols[right].id});
    }
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& left = symbols[c.left];
    // A candidate whose symbols have since merged with others is stale.
    if (left.id != c.left_id || left.next < 0 || symbols[left.next].id != c.right_id) continue;
    Symbol& right = symbols[left.next];
    left.id = merges_.at(static_cast<std::uint64_t>(c.left_id) << 32 | static_cast<std::uint32_t>(c.right_id)).id;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    right.id = -1;
    consider(left.prev);
    consider(c.left);
  }
  std::vector<int> ids;
  for (int i = 0; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
  return ids;
}

std::optional<int> Tokenizer::token_id(std::string_view token) const {
  const auto it = added_.find(std::string(token));
  if (it == added_.end()) return std::nullopt;
  return it->second;
}

bool Tokenizer::is_added(int id) const {
  return id >= 0 && static_cast<std::size_t>(id) < is_added_.size() && is_added_[id];
}

int Tokenizer::size() const { return static_cast<int>(tokens_.size()); }

}  // namespace local_service::whisper
