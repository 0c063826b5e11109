// Whisper's tokenizer against the reference tokenizer's ids and texts, and the sentences of a
// model folder it cannot read.
#include "local_service/engines/whisper/tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace local_service::whisper {
namespace {

namespace fs = std::filesystem;

// Checks Tokenizer in two settings: the published model folder, where ids and texts must equal the
// reference's recorded cases, and a tiny folder written for each test, where the loader's choice
// of files and its error sentences are checked. Tokenizer::load gives a tokenizer or a sentence;
// encode, decode, token_id and is_added are then asked of the loaded object. The first group skips
// without the model folder, while the second needs nothing but a writable temporary directory.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "whisper";

// The published whisper-tiny folder, or empty (the test is skipped) without one.
fs::path whisper_tiny() {
  const char* folder = std::getenv("TALVIRA_WHISPER_TINY");
  if (folder == nullptr || !fs::exists(fs::path(folder) / "vocab.json")) return {};
  return folder;
}

// Loads the tokenizer and the recorded cases afresh for each test. A skip or a fatal failure in
// SetUp keeps the test body from running, so the bodies use tokenizer_ without checking it.
class WhisperTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = whisper_tiny();
    if (folder.empty()) {
      GTEST_SKIP() << "TALVIRA_WHISPER_TINY does not name a whisper-tiny model folder (from the Hugging Face hub, as "
                      "published)";
    }
    auto loaded = Tokenizer::load(folder);
    ASSERT_TRUE(loaded) << loaded.error();
    tokenizer_.emplace(std::move(*loaded));
    std::ifstream in(kFixtures / "tokenizer_cases.json", std::ios::binary);
    cases_ = nlohmann::json::parse(in);
  }
  std::optional<Tokenizer> tokenizer_;
  nlohmann::json cases_;
};

TEST_F(WhisperTokenizer, EncodesAsTheReference) {
  // A key missing from the JSON reads as null, which is also empty, so a damaged fixture fails
  // here instead of passing with no cases run.
  ASSERT_FALSE(cases_["encode"].empty());
  for (const auto& c : cases_["encode"]) {
    const auto text = c["text"].get<std::string>();
    const auto ids = tokenizer_->encode(text);
    EXPECT_EQ(ids, c["ids"].get<std::vector<int>>()) << text;
    EXPECT_EQ(tokenizer_->decode(ids), text);
  }
}

TEST_F(WhisperTokenizer, DecodesAsTheReference) {
  ASSERT_FALSE(cases_["decode"].empty());
  for (const auto& c : cases_["decode"]) {
    EXPECT_EQ(tokenizer_->decode(c["ids"].get<std::vector<int>>()), c["text"].get<std::string>()) << c["ids"].dump();
  }
}

TEST_F(WhisperTokenizer, KnowsTheAddedTokens) {
  // One more than the highest id, 51864. The timestamps fill the end of that range: 50364 + 30.00
  // / 0.02 = 51864.
  EXPECT_EQ(tokenizer_->size(), 51865);
  struct Case {
    const char* token;
    int id;
  } cases[] = {{"<|endoftext|>", 50257},   {"<|startoftranscript|>", 50258}, {"<|en|>", 50259},
               {"<|startofprev|>", 50361}, {"<|notimestamps|>", 50363},      {"<|0.00|>", 50364},
               {"<|30.00|>", 51864}};
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer_->token_id(c.token), c.id) << c.token;
    EXPECT_TRUE(tokenizer_->is_added(c.id)) << c.token;
  }
  EXPECT_EQ(tokenizer_->token_id("hello"), std::nullopt);
  EXPECT_EQ(tokenizer_->token_id("<|xx|>"), std::nullopt);
  // The ids sit at the edges: 50256 is just below the first added token, and 51865 is just past
  // the last id.
  for (const int id : {-1, 0, 2425, 50256, 51865}) EXPECT_FALSE(tokenizer_->is_added(id)) << id;
  // Ids the model does not have are left out.
  const std::vector<int> ids = {-5, 2425, 51865, 1 << 30};
  // The space belongs to token 2425 itself; the three ids outside the vocabulary leave no mark in
  // the text.
  EXPECT_EQ(tokenizer_->decode(ids), " Hello");
}

// Hostile input: a word of thousands of letters, text that is not UTF-8.
TEST_F(WhisperTokenizer, EncodesLongAndBrokenText) {
  const std::string word(20000, 'a');
  const auto ids = tokenizer_->encode(word);
  // Fewer than 10000 ids for 20000 letters shows that merging took place, at more than two letters
  // a token on average.
  EXPECT_LT(ids.size(), word.size() / 2);
  EXPECT_EQ(tokenizer_->decode(ids), word);
  // 0xC3 opens a two-byte sequence that the space breaks off, and 0xFF and 0xFE never occur in
  // UTF-8. Each of the three becomes one replacement character, while the text around them is
  // kept.
  EXPECT_EQ(tokenizer_->decode(tokenizer_->encode("caf\xc3 \xff\xfe ok")), "caf\uFFFD \uFFFD\uFFFD ok");
  EXPECT_TRUE(tokenizer_->encode("").empty());
}

// A small folder of the files' own shapes: the 256 byte tokens, "ab" and "abc".
class WhisperTokenizerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talvira-tokenizer-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    nlohmann::json vocab = nlohmann::json::object();
    int id = 0, shifted = 0x100;
    for (int b = 0; b < 256; ++b) {  // byte b is token b
      // Bytes with a visible character stand for themselves; the rest take the code points from
      // U+0100 on, in order. The space is the 33rd of these (bytes 0 to 32), so it becomes U+0120,
      // written below as 0xC4 0xA0. Two bytes are enough because the shifted code points stay far
      // below 0x800.
      const bool own = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      const char32_t c = own ? static_cast<char32_t>(b) : static_cast<char32_t>(shifted++);
      std::string token;
      if (c < 0x80) {
        token += static_cast<char>(c);
      } else {
        token += static_cast<char>(0xC0 | (c >> 6));
        token += static_cast<char>(0x80 | (c & 0x3F));
      }
      vocab[token] = id++;
    }
    // After the bytes' ids 0 to 255, "ab" is 256, "abc" 257 and the end marker 258; the tests
    // below rely on these numbers.
    vocab["ab"] = id++;
    vocab["abc"] = id++;
    vocab["<|endoftext|>"] = id++;
    write("vocab.json", vocab.dump());
    // The second merge builds on the result of the first, so "abc" becomes one token in two steps.
    write("merges.txt", "#version: 0.2\na b\nab c\n");
    write("special_tokens_map.json", R"({"eos_token": "<|endoftext|>"})");
  }
  void TearDown() override { fs::remove_all(folder_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  fs::path folder_;
};

TEST_F(WhisperTokenizerFiles, ReadsAddedTokensFromEitherFile) {
  // Without added_tokens.json, tokenizer.json's list.
  write("tokenizer.json", R"({"added_tokens": [{"id": 260, "content": "<|en|>", "special": true}]})");
  auto t = Tokenizer::load(folder_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->token_id("<|en|>"), 260);
  EXPECT_EQ(t->token_id("<|endoftext|>"), 258);
  // The size follows the highest id, 260, and not the number of tokens: id 259 is unused here.
  EXPECT_EQ(t->size(), 261);
  EXPECT_EQ(t->encode("abc ab"), (std::vector<int>{257, ' ', 256}));  // "abc", the space's own token, "ab"
  const std::vector<int> ids = {260, 257, 258};
  // The added tokens 260 and 258 contribute no text.
  EXPECT_EQ(t->decode(ids), "abc");

  // added_tokens.json comes first.
  write("added_tokens.json", R"({"<|fr|>": 259})");
  t = Tokenizer::load(folder_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->token_id("<|fr|>"), 259);
  // tokenizer.json is still in the folder, so this shows that the two lists are not merged: once
  // added_tokens.json exists, the other's tokens are not taken.
  EXPECT_EQ(t->token_id("<|en|>"), std::nullopt);
}

TEST_F(WhisperTokenizerFiles, RefusesWhatItCannotUseWithASentence) {
  // Present during the cases so that none of them ends in the sentence about missing added tokens,
  // which is checked last.
  write("added_tokens.json", "{}");
  struct Case {
    const char* name;
    const char* file;
    std::string text;  // empty: the file is removed
    std::string sentence;
  } cases[] = {
      {"no vocabulary", "vocab.json", "", "The Whisper model's vocab.json is missing or not JSON"},
      {"vocabulary of another shape", "vocab.json", "[1, 2]",
       "The Whisper model's vocab.json is not an object of tokens and their ids"},
      {"bytes missing", "vocab.json", R"({"a": 0})", "The Whisper model's vocab.json lacks a token for every byte"},
      {"no merges", "merges.txt", "", "The Whisper model's merges.txt is missing or unreadable"},
      {"merge of three", "merges.txt", "#version: 0.2\na b c\n",
       "The Whisper model's merges.txt has a line that is not two tokens: line 2"},
      {"merge to nothing", "merges.txt", "a b\nb c\n",
       "The Whisper model's merges.txt merges tokens that vocab.json does not have: line 2"},
      {"added tokens broken", "added_tokens.json", "{\"<|en|>\": \"x\"}",
       "The Whisper model's added_tokens.json gives \"<|en|>\" no valid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / c.file;
    std::string kept;
    {
      // The inner scope closes the stream before the file is removed or overwritten.
      std::ifstream in(path, std::ios::binary);
      kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (c.text.empty()) {
      fs::remove(path);
    } else {
      write(c.file, c.text);
    }
    const auto t = Tokenizer::load(folder_);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.sentence + " (" + path.string() + ").");
    // Puts the original text back, so the next case meets only its own fault.
    write(c.file, kept);
  }
  fs::remove(folder_ / "added_tokens.json");
  const auto t = Tokenizer::load(folder_);
  ASSERT_FALSE(t);
  // SetUp writes no tokenizer.json, so both sources are now absent, and the sentence names the
  // folder instead of a file.
  EXPECT_EQ(t.error(), "The Whisper model folder has neither added_tokens.json nor a readable tokenizer.json (" +
                           folder_.string() + ").");
}

}  // namespace
}  // namespace local_service::whisper
