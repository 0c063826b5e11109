// Pronunciations for the user's words: the spelling the dictionary uses and the phones.
#include "local_service/engines/pronunciation.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace local_service {
namespace {

TEST(Pronunciation, SpellsWordsAsTheDictionaryDoes) {
  struct Case {
    const char* word;
    std::optional<std::string> spelling;
  } cases[] = {
      {"Talvira", "talvira"},
      {"O'Brien", "o'brien"},
      {"O\u2019Brien", "o'brien"},  // the typographic apostrophe
      {"X-ray", "x-ray"},
      {"Zo\u00eb", "zoe"},
      {"Wei\u00df", "weiss"},
      {"\u0141\u00f3d\u017a", "lodz"},
      {"\u00c6sir", "aesir"},
      {"k8s", std::nullopt},
      {"node.js", std::nullopt},
      {"two words", std::nullopt},
      {"\u6771\u4eac", std::nullopt},  // another script
      {"\u00d7", std::nullopt},        // a sign between the accented letters
      {"caf\xc3", std::nullopt},       // cut-off UTF-8
      {"\xff\xfe", std::nullopt},      // no UTF-8 at all
      {"-ray", std::nullopt},
      {"x-", std::nullopt},
      {"x--ray", std::nullopt},
      {"'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dictionary_spelling(c.word), c.spelling) << c.word;
}

TEST(Pronunciation, GivesTheModelsPhones) {
  struct Case {
    const char* word;
    std::optional<std::string> phones;
  } cases[] = {
      // Dictionary words: the CMU dictionary's entries.
      {"hello", "HH AH L OW"},
      {"Tomato", "T AH M EY T OW"},
      {"button", "B AH T AH N"},
      {"x-ray", "EH K S R EY"},
      // Names no lexicon has: the letter-to-sound rules.
      {"Talvira", "T AE L V IH R AH"},
      {"Okonkwo", "AH K AA NG K W OW"},
      // Nothing that can be said.
      {"k8s", std::nullopt},
      {"C++", std::nullopt},
      {"", std::nullopt},
      {"'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pronounce(c.word), c.phones) << c.word;
}

TEST(Pronunciation, UsesOnlyPhonesTheModelKnows) {
  const std::set<std::string> model = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                                       "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                                       "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
  // Words whose letters the rules turn into flite's own phones (syllabic l/m/n, flaps, r-coloured schwa).
  for (const char* word : {"Kubernetes", "Chiamaka", "Thandiwe", "Siobhan", "bottle", "rhythm", "butter", "Nguyen",
                           "Grafana", "Xiaoming", "Mbappe", "Pfeiffer", "Zoe", "Llewellyn"}) {
    const auto phones = pronounce(word);
    ASSERT_TRUE(phones) << word;
    std::istringstream in(*phones);
    for (std::string phone; in >> phone;) EXPECT_TRUE(model.contains(phone)) << word << ": " << *phones;
  }
}

TEST(Pronunciation, AnswersTheSameFromManyThreads) {
  const std::vector<std::string> words = {"Talvira", "Okonkwo", "hello", "Kubernetes", "Grafana", "Thandiwe"};
  std::vector<std::optional<std::string>> expected;
  for (const auto& word : words) expected.push_back(pronounce(word));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < words.size(); ++i) mismatches[t] += pronounce(words[i]) != expected[i] ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace local_service
