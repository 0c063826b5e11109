#include "spine/settings.h"

#include <gtest/gtest.h>

namespace talvira {
namespace {

TEST(ValidateSettings, RefusesEachBadValueWithItsSentenceInCheckOrder) {
  const std::string shortcut = "Choose a valid shortcut such as Control+Alt+Space.";
  const std::string mode = "Choose a supported recording mode and output.";
  const std::string language = "Choose a supported language code.";
  const std::string other = "Invalid language or microphone setting.";
  const std::string service = "Choose a supported dictation service.";
  // Padding with spaces keeps a parseable shortcut while making it longer than allowed.
  const std::string long_shortcut = "Control+Alt+Space" + std::string(84, ' ');
  ASSERT_EQ(long_shortcut.size(), 101u);

  struct Case {
    const char* what;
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
    Settings s;
    c.change(s, c.arg);
    auto result = validate_settings(s);
    if (c.sentence) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.sentence) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
    }
  }

  // The first failing check decides the sentence.
  Settings several;
  several.mode = "press";
  several.language = "EN";
  several.ui_language = "fr";
  EXPECT_EQ(validate_settings(several).error(), mode);
}

TEST(SettingsFromJson, MissingKeysDefaultAndAnyForeignOrMistypedKeyRefusesTheWholeObject) {
  auto read = [](const char* text) { return settings_from_json(*parse_json_strict(text)); };

  auto toggle = read(R"({"mode": "toggle"})");
  ASSERT_TRUE(toggle);
  Settings expected;
  expected.mode = "toggle";
  EXPECT_EQ(*toggle, expected);

  for (const char* refused : {R"({"mode": "toggle", "colour": "blue"})", R"({"sounds": "yes"})",
                              R"({"sounds": null})", R"({"shortcut": 7})", R"({"autostart": 1})", "[]", "\"{}\"",
                              "null"}) {
    EXPECT_FALSE(read(refused)) << refused;
  }
}

}  // namespace
}  // namespace talvira
