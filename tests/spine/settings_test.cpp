/*
 * Pins down which settings records are accepted, which are refused and with exactly which
 * sentence, and how a record is read from JSON. The validation tests are tables: each row applies
 * a small change to a default-constructed `Settings`, and `expect_verdict` runs
 * `validate_settings` on it and compares the outcome. Two further checks take the record plus a
 * flag for a stored key and decide whether that key may go to the configured address. The JSON
 * test covers the step before validation, where keys and types are judged rather than values. The
 * tests share no state, so they can run in any order.
 */
#include "spine/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace talvira {
namespace {

// The settings pass, or are refused with exactly `sentence`.
void expect_verdict(const Settings& s, const std::optional<std::string>& sentence, const char* what) {
  auto result = validate_settings(s);
  if (sentence) {
    // The assertion must stop here when the settings pass unexpectedly, because the next line
    // reads an error that would not exist. It returns from this helper alone, so the caller's loop
    // still goes on to its remaining rows.
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), *sentence) << what;
  } else {
    EXPECT_TRUE(result) << what << ": " << (result ? "" : result.error());
  }
}

// Several fields share a sentence: mode and output have one, microphone and interface language
// another. A row therefore shows that its value is refused, and `what` in the failure message
// tells which field was meant.
TEST(ValidateSettings, RefusesEachBadValueWithItsSentenceInCheckOrder) {
  const std::string shortcut = "Choose a valid shortcut such as Control+Alt+Space.";
  const std::string mode = "Choose a supported recording mode and output.";
  const std::string language = "Choose a supported language code.";
  const std::string other = "Invalid language or microphone setting.";
  const std::string service = "Choose a supported dictation service.";
  // Padding with spaces keeps a parseable shortcut while making it longer than allowed.
  const std::string long_shortcut = "Control+Alt+Space" + std::string(84, ' ');
  // 17 characters of shortcut and 84 spaces make 101 bytes. The two boundary rows rest on this
  // sum: the whole string must be refused and its first 100 bytes accepted, so only the length can
  // make the difference. If the base shortcut is edited, the padding must change with it.
  ASSERT_EQ(long_shortcut.size(), 101u);

  struct Case {
    const char* what;
    // A plain function pointer, so a row's lambda can't capture anything; the value to set travels
    // separately in `arg`.
    void (*change)(Settings&, const std::string&);
    std::string arg;
    std::optional<std::string> sentence;
  };
  auto set_shortcut = [](Settings& s, const std::string& v) { s.shortcut = v; };
  auto set_mode = [](Settings& s, const std::string& v) { s.mode = v; };
  auto set_output = [](Settings& s, const std::string& v) { s.output = v; };
  auto set_language = [](Settings& s, const std::string& v) { s.language = v; };
  auto set_microphone = [](Settings& s, const std::string& v) { s.microphone = v; };
  auto set_ui = [](Settings& s, const std::string& v) { s.ui_language = v; };
  auto set_service = [](Settings& s, const std::string& v) { s.service = v; };
  // Accepted rows sit beside refused ones to mark the edges: 500 bytes of microphone name pass and
  // 501 don't, `de` and `yue` pass while `deut` doesn't. The capitalised rows show that these
  // values are compared exactly, with no folding of case.
  const Case cases[] = {
      {"defaults", [](Settings&, const std::string&) {}, "", std::nullopt},
      {"shortcut of 101 bytes", set_shortcut, long_shortcut, shortcut},
      {"shortcut of 100 bytes", set_shortcut, long_shortcut.substr(0, 100), std::nullopt},
      {"unparseable shortcut", set_shortcut, "Control+", shortcut},
      {"empty shortcut", set_shortcut, "", shortcut},
      {"mode press", set_mode, "press", mode},
      {"mode in capitals", set_mode, "Hold", mode},
      {"mode toggle", set_mode, "toggle", std::nullopt},
      {"output typed", set_output, "type", mode},
      {"output both", set_output, "both", std::nullopt},
      {"language de", set_language, "de", std::nullopt},
      {"language of three letters", set_language, "yue", std::nullopt},
      {"language with region", set_language, "en-US", language},
      {"language with a digit", set_language, "e1", language},
      {"language in capitals", set_language, "EN", language},
      {"empty language", set_language, "", language},
      {"language of four letters", set_language, "deut", language},
      {"language with trailing space", set_language, "de ", language},
      {"microphone of 500 bytes", set_microphone, std::string(500, 'm'), std::nullopt},
      {"microphone of 501 bytes", set_microphone, std::string(501, 'm'), other},
      {"interface language fr", set_ui, "fr", other},
      {"interface language DE", set_ui, "DE", other},
      {"service on this computer", set_service, "local", std::nullopt},
      {"service in capitals", set_service, "Talvira", service},
      {"unknown service", set_service, "whisper", service},
      {"empty service", set_service, "", service},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so that one row's bad value can't decide the verdict of the
    // next.
    Settings s;
    c.change(s, c.arg);
    expect_verdict(s, c.sentence, c.what);
  }

  // The first failing check decides the sentence.
  Settings several;
  // Each of these three values is refused on its own in the table above, with three different
  // sentences. Getting the mode sentence shows that mode is checked before both languages;
  // reordering the checks in `validate_settings` would break this.
  several.mode = "press";
  several.language = "EN";
  several.ui_language = "fr";
  EXPECT_EQ(validate_settings(several).error(), mode);
}

TEST(ValidateSettings, TheLocalEngineVocabularyAndReplacementsKeepTheirLimitsInCodePoints) {
  const std::string vocabulary = kVocabularyLimits;
  const std::string replacements = kReplacementLimits;
  const std::string address = kServerAddressNeeded;
  const std::string model = kServerModelNeeded;
  // 64 code points of two bytes each, and one more.
  std::string umlauts;
  // Gives 128 bytes but 64 code points. A limit counted in bytes would refuse this string, so the
  // rows that accept it prove the counting; `too_long` adds one code point and must fail.
  for (int i = 0; i < 64; ++i) umlauts += "ä";
  const std::string too_long = umlauts + "a";
  // The parameter `model` hides the outer `model`, which is the expected sentence. Inside the
  // helper the name means the model to set; in the rows below it means the sentence. Both strings
  // are captured by copy because the returned function runs long after this call has ended.
  auto server = [](std::string url, std::string model = "whisper-1") {
    return [url, model](Settings& s) {
      s.local_engine = "server";
      s.server_url = url;
      s.server_model = model;
    };
  };
  auto tidy = [](std::string url, std::string model) {
    return [url, model](Settings& s) {
      // Tidying has to be switched on here, since a half-typed tidy address is accepted while it
      // is off, as a row below shows.
      s.tidy = true;
      s.tidy_url = url;
      s.tidy_model = model;
    };
  };
  struct Case {
    const char* what;
    // `std::function` rather than a pointer as in the previous test, because `server`, `tidy` and
    // the rows using `umlauts` need captures.
    std::function<void(Settings&)> change;
    std::optional<std::string> sentence;
  };
  // Not every check depends on the chosen engine. With the default built-in engine the server
  // address `example` passes, yet an address of 2018 characters, a server model of 101 and a bad
  // `local_model` are refused all the same. Numeric settings are tested at the edge and one past
  // it, for example 60 and 61 idle minutes.
  const std::vector<Case> cases{
      {"built in with no address", [](Settings& s) { s.server_url = ""; }, std::nullopt},
      {"built in ignores a half-typed address", [](Settings& s) { s.server_url = "example"; }, std::nullopt},
      {"unknown engine", [](Settings& s) { s.local_engine = "kaldi"; }, "Choose a supported transcription engine."},
      {"whisper with a hub model", [](Settings& s) { s.local_engine = "whisper"; }, std::nullopt},
      {"whisper with a folder", [](Settings& s) { s.local_model = "/home/me/models/whisper-small"; }, std::nullopt},
      {"a model id that climbs folders", [](Settings& s) { s.local_model = "openai/../../etc"; }, kLocalModelNeeded},
      {"a folder from home", [](Settings& s) { s.local_model = "~/models/whisper-small"; }, kLocalModelNeeded},
      {"a model with a line break", [](Settings& s) { s.local_model = "/tmp/model\nX"; }, kLocalModelNeeded},
      {"no model", [](Settings& s) { s.local_model = ""; }, kLocalModelNeeded},
      {"a model kept loaded", [](Settings& s) { s.model_idle_minutes = 0; }, std::nullopt},
      {"a model dropped after an hour", [](Settings& s) { s.model_idle_minutes = 60; }, std::nullopt},
      {"a model dropped after 61 minutes", [](Settings& s) { s.model_idle_minutes = 61; }, kModelIdleRange},
      {"a negative idle time", [](Settings& s) { s.model_idle_minutes = -1; }, kModelIdleRange},
      {"a pause of 10 s", [](Settings& s) { s.stop_after_silence_seconds = 10; }, std::nullopt},
      {"a pause of 11 s", [](Settings& s) { s.stop_after_silence_seconds = 11; }, kSilenceStopRange},
      {"a negative pause", [](Settings& s) { s.stop_after_silence_seconds = -1; }, kSilenceStopRange},
      {"a history of 365 days",
       [](Settings& s) {
         // The longest history passes with the feature on. The next row refuses 14 days, a smaller
         // number, without touching `history`, so the days are not merely held under a maximum.
         s.history = true;
         s.history_days = 365;
       },
       std::nullopt},
      {"a history of 14 days", [](Settings& s) { s.history_days = 14; }, kHistoryDaysChoice},
      {"server over https", server("https://api.example.com/v1/audio/transcriptions"), std::nullopt},
      {"server over http on a port", server("http://127.0.0.1:8080/v1/audio/transcriptions"), std::nullopt},
      {"scheme in capitals", server("HTTPS://api.example.com/"), std::nullopt},
      {"a host that begins like an address", server("http://10.0.0.5.nip.io:8080/v1"), std::nullopt},
      {"an IPv6 host", server("http://[::1]:8080/v1"), std::nullopt},
      {"server without an address", server(""), address},
      {"server without a scheme", server("api.example.com/v1"), address},
      {"server over ftp", server("ftp://api.example.com/"), address},
      {"server without a host", server("http:///v1/audio"), address},
      {"server address with a space", server("https://api example.com/"), address},
      {"address over the length bound",
       [](Settings& s) { s.server_url = "https://a.example/" + std::string(2000, 'x'); }, address},
      {"server without a model", server("https://api.example.com/", ""), model},
      {"server with a blank model", server("https://api.example.com/", "  "), model},
      {"model of 100 characters", server("https://api.example.com/", std::string(100, 'm')), std::nullopt},
      {"model of 101 characters", server("https://api.example.com/", std::string(101, 'm')), model},
      {"a long model is refused for the built-in engine too",
       [](Settings& s) { s.server_model = std::string(101, 'm'); }, model},
      {"500 words of 64 characters", [&](Settings& s) { s.vocabulary.assign(500, umlauts); }, std::nullopt},
      {"501 words", [](Settings& s) { s.vocabulary.assign(501, "word"); }, vocabulary},
      {"a word of 65 characters",
       [&](Settings& s) {
         // The valid first word makes the check go on to the second entry; a check of the first
         // alone would let this list pass.
         s.vocabulary = {"Talvira", too_long};
       },
       vocabulary},
      {"an empty word",
       [](Settings& s) {
         s.vocabulary = {"Talvira", ""};
       },
       vocabulary},
      {"a blank word", [](Settings& s) { s.vocabulary = {" "}; }, vocabulary},
      {"a word that is not UTF-8", [](Settings& s) { s.vocabulary = {"caf\xe9"}; }, vocabulary},
      {"500 rules of 64 characters",
       [&](Settings& s) {
         // Both limits at once: the greatest number of rules, with both sides of each at 64 code
         // points.
         s.replacements.assign(500, {umlauts, umlauts});
       },
       std::nullopt},
      {"a rule that removes",
       [](Settings& s) {
         // An empty `to` is legal and means the words are dropped, whereas an empty `from` is
         // refused below, having nothing to match.
         s.replacements = {{"um", ""}};
       },
       std::nullopt},
      {"501 rules",
       [](Settings& s) {
         // The rules themselves are short and valid, so only their number can cause the refusal.
         s.replacements.assign(501, {"a", "b"});
       },
       replacements},
      {"a rule without words to replace",
       [](Settings& s) {
         s.replacements = {{"", "x"}};
       },
       replacements},
      {"a from of 65 characters",
       [&](Settings& s) {
         s.replacements = {{too_long, "x"}};
       },
       replacements},
      {"a to of 65 characters",
       [&](Settings& s) {
         s.replacements = {{"x", too_long}};
       },
       replacements},
      {"tidying with a local model", tidy("http://127.0.0.1:8080/v1/chat/completions", "llama"), std::nullopt},
      {"tidying off ignores a half-typed address", [](Settings& s) { s.tidy_url = "localhost"; }, std::nullopt},
      {"tidying without an address", tidy("", "llama"), kTidyAddressNeeded},
      {"tidying over ftp", tidy("ftp://example.com/", "llama"), kTidyAddressNeeded},
      {"tidying without a model", tidy("https://api.example.com/v1/chat/completions", " "), kTidyModelNeeded},
      {"an instruction of 500 characters", [&](Settings& s) { s.tidy_instruction = std::string(500, 'x'); },
       std::nullopt},
      {"an instruction of 501 characters", [&](Settings& s) { s.tidy_instruction = std::string(501, 'x'); },
       kTidyInstructionLimit},
      {"a tidy wait of 10 s", [](Settings& s) { s.tidy_timeout_seconds = 10; }, std::nullopt},
      {"a tidy wait of 0 s", [](Settings& s) { s.tidy_timeout_seconds = 0; }, kTidyTimeoutRange},
      {"a tidy wait of 11 s", [](Settings& s) { s.tidy_timeout_seconds = 11; }, kTidyTimeoutRange},
  };
  for (const Case& c : cases) {
    Settings s;
    c.change(s);
    expect_verdict(s, c.sentence, c.what);
  }
}

TEST(CheckServerKeyAddress, AStoredKeyNeedsHttpsUnlessTheServerIsOnThisComputer) {
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example.com/v1/audio/transcriptions", true},
      {"http://localhost:8080/v1/audio/transcriptions", true},
      {"http://LocalHost/v1", true},
      {"http://127.0.0.1:9000/v1", true},
      {"http://127.8.9.10/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://192.168.1.20:8080/v1", false},
      {"http://api.example.com/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://10.0.0.5.nip.io/v1", false},
      {"http://127.0.0.1@api.example.com/v1", false},
      {"http://api.example.com@127.0.0.1:8080/v1", true},
      {"http://localhost.example.com/v1", false},
      {"http://[::2]/v1", false},
  };
  for (const auto& [url, allowed] : cases) {
    Settings s;
    s.local_engine = "server";
    s.server_url = url;
    // The second argument says whether a key is stored. Both branches are spelled as `Status` so
    // that the conditional has one type, and comparing whole values checks the sentence along with
    // the refusal.
    EXPECT_EQ(check_server_key_address(s, true), allowed ? Status{} : Status(fail(kServerKeyNeedsHttps))) << url;
    EXPECT_TRUE(check_server_key_address(s, false)) << url << ": without a key any address is fine";
    // From here on the record names the built-in engine, so the tidying checks below can't owe
    // their outcome to the server engine's rule.
    s.local_engine = "builtin";
    EXPECT_TRUE(check_server_key_address(s, true)) << url << ": the built-in engine sends no key";

    // The tidying model's key follows the same rule while tidying is on.
    s.tidy_url = url;
    // Relies on `tidy` being false in a default record; the same address is judged again once it
    // is on.
    EXPECT_TRUE(check_tidy_key_address(s, true)) << url << ": tidying is off";
    s.tidy = true;
    EXPECT_EQ(check_tidy_key_address(s, true), allowed ? Status{} : Status(fail(kTidyKeyNeedsHttps))) << url;
  }
}

TEST(SettingsFromJson, MissingKeysDefaultAndAnyForeignOrMistypedKeyRefusesTheWholeObject) {
  // The parse result is dereferenced unchecked, so every text given to `read` must be well-formed
  // JSON. What is under test is the shape of the value, not the syntax.
  auto read = [](const char* text) { return settings_from_json(*parse_json_strict(text)); };

  auto toggle = read(R"({"mode": "toggle"})");
  ASSERT_TRUE(toggle);
  Settings expected;
  expected.mode = "toggle";
  // Comparing whole records shows that each field absent from the text kept its default, including
  // fields added later if the comparison covers them.
  EXPECT_EQ(*toggle, expected);

  // Types are not converted: 1 is no boolean, `"3"` no number and 30.5 no whole number of days.
  // Null does not stand for a missing key. A replacement needs both `from` and `to` and may hold
  // nothing else. The first row pairs a valid mode with an unknown key, so one foreign key spoils
  // the rest.
  for (const char* refused : {R"({"mode": "toggle", "colour": "blue"})",
                              R"({"sounds": "yes"})",
                              R"({"sounds": null})",
                              R"({"shortcut": 7})",
                              R"({"autostart": 1})",
                              "[]",
                              "\"{}\"",
                              "null",
                              R"({"vocabulary": "Talvira"})",
                              R"({"vocabulary": ["Talvira", 7]})",
                              R"({"vocabulary": [null]})",
                              R"({"replacements": {"from": "a", "to": "b"}})",
                              R"({"replacements": [["a", "b"]]})",
                              R"({"replacements": [{"from": "a"}]})",
                              R"({"replacements": [{"from": "a", "to": null}]})",
                              R"({"replacements": [{"from": "a", "to": "b", "case": true}]})",
                              R"({"server_url": null})",
                              R"({"local_engine": false})",
                              R"({"server_model": 1})",
                              R"({"history": 1})",
                              R"({"history_days": 30.5})",
                              R"({"stop_after_silence_seconds": "3"})",
                              R"({"model_idle_minutes": 2.5})",
                              R"({"model_idle_minutes": "10"})",
                              R"({"pause_media": "yes"})",
                              R"({"tidy_timeout_seconds": 2.5})",
                              R"({"tidy_url": null})"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }

  auto full = read(R"({"service": "local", "local_engine": "server", "server_url": "https://api.example.com/v1",
                       "server_model": "large-v3", "vocabulary": ["Talvira", "Grüße"],
                       "replacements": [{"from": "tal vira", "to": "Talvira"}, {"from": "um", "to": ""}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->local_engine, "server");
  EXPECT_EQ(full->server_url, "https://api.example.com/v1");
  EXPECT_EQ(full->server_model, "large-v3");
  EXPECT_EQ(full->vocabulary, (std::vector<std::string>{"Talvira", "Grüße"}));
  // The empty `to` has to survive reading as an empty string, since it is a rule that removes a
  // word.
  EXPECT_EQ(full->replacements, (std::vector<Replacement>{{"tal vira", "Talvira"}, {"um", ""}}));
  // The record comes back whole through its JSON form.
  EXPECT_EQ(settings_from_json(settings_to_json(*full)), full);

  // A file written before the Whisper models were managed loads as it was, with the
  // default idle time.
  auto earlier = read(R"({"service": "local", "local_engine": "whisper", "local_model": "openai/whisper-small"})");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->local_model, "openai/whisper-small");
  EXPECT_EQ(earlier->model_idle_minutes, 10);

  // The defaults are spelled out as literals because the comparison with `expected` above would
  // follow any change to them unnoticed.
  Settings defaults;
  EXPECT_EQ(defaults.local_engine, "builtin");
  EXPECT_EQ(defaults.server_url, "");
  EXPECT_EQ(defaults.server_model, "whisper-1");
  EXPECT_TRUE(defaults.vocabulary.empty());
  EXPECT_TRUE(defaults.replacements.empty());
}

}  // namespace
}  // namespace talvira
