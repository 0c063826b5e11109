#pragma once
// Whisper's byte-level BPE tokenizer, read from a model folder's vocab.json, merges.txt and
// added tokens (added_tokens.json, or tokenizer.json's "added_tokens"): decoding the model's
// tokens to text, and encoding text (the user's vocabulary, given to the model as the
// previous text) the way the reference tokenizer does.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace local_service::whisper {

// Immutable once loaded; every method may be called from several threads at once.
class Tokenizer {
 public:
  // The sentence names the file that is missing or unreadable.
  static std::expected<Tokenizer, std::string> load(const std::filesystem::path& folder);

  // The text of `ids` as the reference decodes it with its special tokens skipped (every
  // added token such as <|en|>, <|notimestamps|>, <|0.00|> is left out); byte sequences
  // that are not UTF-8 come out as U+FFFD. A sequence that opens with <|startofprev|> holds
  // the previous text as its prompt: only what follows <|startoftranscript|> is decoded.
  // Ids the model does not have are left out.
  std::string decode(std::span<const int> ids) const;

  // The ids of `text` (no special tokens added), as the reference encodes it. Text that
  // spells an added token ("<|endoftext|>") is encoded as the text it is, never as that
  // token, so a user's words cannot steer the decoder; bytes that are not UTF-8 are
  // encoded as U+FFFD.
  std::vector<int> encode(std::string_view text) const;

  // The id of an added token by its text ("<|en|>", "<|startoftranscript|>").
  std::optional<int> token_id(std::string_view token) const;
  bool is_added(int id) const;

  // Text tokens plus added tokens.
  int size() const;

 private:
  Tokenizer() = default;
  std::vector<int> bpe(std::string_view word) const;

  std::vector<std::string> tokens_;  // id -> token as written in vocab.json / added tokens
  std::unordered_map<std::string, int> ids_;
  // (left id << 32 | right id) -> the merge's rank and the id of the token it makes.
  struct Merge {
    int rank;
    int id;
  };
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::unordered_map<std::string, int> added_;
  std::vector<bool> is_added_;
  std::vector<bool> is_timestamp_;
  int byte_ids_[256] = {};  // each byte's own token
  int start_of_prev_ = -1;
  int start_of_transcript_ = -1;
};

}  // namespace local_service::whisper
