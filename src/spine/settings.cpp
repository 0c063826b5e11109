/*
 * Converts settings to JSON and back and decides which values are accepted. Loading passes two
 * gates: settings_from_json checks keys and types, then validate_settings checks choices, lengths
 * and ranges. Writing validates first and serialises afterwards. Whether a stored key may be used
 * with the chosen address is asked separately, through the two check functions at the end, because
 * the key is not a part of Settings. Validation and those checks both take the host from
 * server_host, so they judge the same machine.
 */
#include "spine/settings.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "core/url_encoding.h"
#include "spine/shortcut.h"

namespace talvira {
namespace {

constexpr std::size_t kMaxEntries = 500;
constexpr std::size_t kMaxEntryCodePoints = 64;
constexpr std::size_t kMaxModelCodePoints = 100;
// Far beyond any real endpoint; keeps the settings file well inside what it may grow to.
constexpr std::size_t kMaxUrlCodePoints = 2000;

// Only ASCII white space counts: the space and the range from tab to carriage return. Empty text
// is blank too, since all_of holds for an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// True when `text` holds something other than white space and at most `limit` code points.
bool usable_entry(std::string_view text, std::size_t limit) {
  auto length = count_code_points(text);
  return length && *length <= limit && !is_blank(text);
}

// Unlike usable_entry this accepts empty and blank text. Text that is not valid UTF-8 fails at any
// length, which matters because serialize_settings throws on it.
bool within(std::string_view text, std::size_t limit) {
  auto length = count_code_points(text);
  return length && *length <= limit;
}

// A hub model id or an absolute folder without control characters.
bool usable_local_model(const std::string& model) {
  // The length is in bytes here, not code points.
  if (model.empty() || model.size() > 4096) return false;
  if (model.front() == '/') {
    // Bytes from 0x80 up pass, so folder names with UTF-8 letters are accepted.
    return std::none_of(model.begin(), model.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  }
  return is_hub_model_id(model);
}

// The host of an http:// or https:// address exactly as written (brackets of an IPv6
// address kept), or nothing when `text` is no such address. The authority is split by hand:
// Boost.URL 1.81 reads "http://127.0.0.1.example.com/" as the host 127.0.0.1 with the path
// ".example.com/", which would take another machine for this one.
std::optional<std::string> server_host(const std::string& text) {
  // Boost.URL only vouches for the syntax and the scheme here; the host is taken from the text
  // below.
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return std::nullopt;
  const auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  // An absolute URI may lack an authority, as "http:folder" does, and then there is no host to
  // return.
  const auto start = text.find("://");
  if (start == std::string::npos) return std::nullopt;
  std::string authority = text.substr(start + 3, text.find_first_of("/?#", start + 3) - (start + 3));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  const auto colon = authority.rfind(':');
  const bool bracketed = !authority.empty() && authority.front() == '[';
  // An IPv6 address has colons of its own, so the closing bracket ends the host and not the last
  // colon. "[::1]:8080" has its bracket at index 4 and gives "[::1]"; "[::1]x" is refused, as only
  // a port may follow.
  if (bracketed) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] != ':') return std::nullopt;
  } else if (colon != std::string::npos) {
    host = authority.substr(0, colon);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  return host;
}

}  // namespace

bool is_hub_model_id(std::string_view model) {
  // Exactly one slash is required. With a slash at the very end the second part is empty and
  // part_ok refuses it.
  const auto slash = model.find('/');
  if (slash == std::string_view::npos || model.find('/', slash + 1) != std::string_view::npos) return false;
  const auto part_ok = [](std::string_view part) {
    // "." and ".." consist of allowed characters, so they need their own test to keep an id from
    // reading as a relative folder step.
    return !part.empty() && part.size() <= 96 && part != "." && part != ".." &&
           std::all_of(part.begin(), part.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.'; });
  };
  return part_ok(model.substr(0, slash)) && part_ok(model.substr(slash + 1));
}

std::optional<std::size_t> count_code_points(std::string_view text) {
  // Validation must come first: g_utf8_strlen expects valid UTF-8 and stops at a NUL byte, while
  // g_utf8_validate_len refuses text that holds one. The result counts characters and not bytes,
  // so "ä" is 1 although it takes two bytes.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// Each key written here needs a branch in settings_from_json, which refuses unknown keys. A
// setting added only here would make the saved file unreadable, and load_settings would then
// answer with the defaults.
json settings_to_json(const Settings& s) {
  json out = json::object();
  out["shortcut"] = s.shortcut;
  out["mode"] = s.mode;
  out["output"] = s.output;
  out["language"] = s.language;
  out["sounds"] = s.sounds;
  out["autostart"] = s.autostart;
  out["microphone"] = s.microphone;
  out["ui_language"] = s.ui_language;
  out["wayland_shortcut_enabled"] = s.wayland_shortcut_enabled;
  out["service"] = s.service;
  out["local_engine"] = s.local_engine;
  out["local_model"] = s.local_model;
  out["model_idle_minutes"] = s.model_idle_minutes;
  out["server_url"] = s.server_url;
  out["server_model"] = s.server_model;
  out["vocabulary"] = s.vocabulary;
  json rules = json::array();
  for (const Replacement& rule : s.replacements) rules.push_back(json{{"from", rule.from}, {"to", rule.to}});
  out["replacements"] = std::move(rules);
  out["stop_after_silence_seconds"] = s.stop_after_silence_seconds;
  out["history"] = s.history;
  out["history_days"] = s.history_days;
  out["pause_media"] = s.pause_media;
  out["tidy"] = s.tidy;
  out["tidy_url"] = s.tidy_url;
  out["tidy_model"] = s.tidy_model;
  out["tidy_instruction"] = s.tidy_instruction;
  out["tidy_timeout_seconds"] = s.tidy_timeout_seconds;
  return out;
}

// A key that is absent keeps its default from Settings, so a file that lacks newer settings still
// loads. One unknown key or one value of the wrong type rejects the whole object.
std::optional<Settings> settings_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Settings s;
  for (const auto& [key, field] : value.items()) {
    auto take_string = [&](std::string& into) {
      if (!field.is_string()) return false;
      into = field.get<std::string>();
      return true;
    };
    auto take_bool = [&](bool& into) {
      if (!field.is_boolean()) return false;
      into = field.get<bool>();
      return true;
    };
    auto take_strings = [&](std::vector<std::string>& into) {
      if (!field.is_array()) return false;
      // Entries are gathered apart and moved over only once all have passed, so a bad one leaves
      // the target as it was.
      std::vector<std::string> read;
      for (const json& entry : field) {
        if (!entry.is_string()) return false;
        read.push_back(entry.get<std::string>());
      }
      into = std::move(read);
      return true;
    };
    auto take_int = [&](int& into) {
      // A number written with a fraction, such as 5.0, is a float in JSON terms and is refused.
      if (!field.is_number_integer()) return false;
      const auto v = field.get<std::int64_t>();
      // The bound is checked on the 64-bit value so that the cast to int cannot change it. The
      // real range of each setting is left to validate_settings.
      if (v < -1000000 || v > 1000000) return false;
      into = static_cast<int>(v);
      return true;
    };
    // Each rule is exactly {"from": string, "to": string}.
    auto take_rules = [&](std::vector<Replacement>& into) {
      if (!field.is_array()) return false;
      std::vector<Replacement> read;
      for (const json& rule : field) {
        // With a size of exactly 2 and both names required below, no extra key can slip in.
        if (!rule.is_object() || rule.size() != 2) return false;
        auto from = rule.find("from");
        auto to = rule.find("to");
        if (from == rule.end() || to == rule.end() || !from->is_string() || !to->is_string()) return false;
        read.push_back(Replacement{from->get<std::string>(), to->get<std::string>()});
      }
      into = std::move(read);
      return true;
    };
    // Stays false when no branch matches, which is how an unknown key is refused.
    bool ok = false;
    if (key == "shortcut") ok = take_string(s.shortcut);
    else if (key == "mode") ok = take_string(s.mode);
    else if (key == "output") ok = take_string(s.output);
    else if (key == "language") ok = take_string(s.language);
    else if (key == "sounds") ok = take_bool(s.sounds);
    else if (key == "autostart") ok = take_bool(s.autostart);
    else if (key == "microphone") ok = take_string(s.microphone);
    else if (key == "ui_language") ok = take_string(s.ui_language);
    else if (key == "wayland_shortcut_enabled") ok = take_bool(s.wayland_shortcut_enabled);
    else if (key == "service") ok = take_string(s.service);
    else if (key == "local_engine") ok = take_string(s.local_engine);
    else if (key == "local_model") ok = take_string(s.local_model);
    else if (key == "model_idle_minutes") ok = take_int(s.model_idle_minutes);
    else if (key == "server_url") ok = take_string(s.server_url);
    else if (key == "server_model") ok = take_string(s.server_model);
    else if (key == "vocabulary") ok = take_strings(s.vocabulary);
    else if (key == "replacements") ok = take_rules(s.replacements);
    else if (key == "stop_after_silence_seconds") ok = take_int(s.stop_after_silence_seconds);
    else if (key == "history") ok = take_bool(s.history);
    else if (key == "history_days") ok = take_int(s.history_days);
    else if (key == "pause_media") ok = take_bool(s.pause_media);
    else if (key == "tidy") ok = take_bool(s.tidy);
    else if (key == "tidy_url") ok = take_string(s.tidy_url);
    else if (key == "tidy_model") ok = take_string(s.tidy_model);
    else if (key == "tidy_instruction") ok = take_string(s.tidy_instruction);
    else if (key == "tidy_timeout_seconds") ok = take_int(s.tidy_timeout_seconds);
    if (!ok) return std::nullopt;
  }
  return s;
}

// The first check that fails decides the sentence the user sees, so the order matters when several
// values are wrong. Nothing is corrected or trimmed here.
Status validate_settings(const Settings& s) {
  if (s.shortcut.size() > 100 || !parse_shortcut(s.shortcut))
    return fail("Choose a valid shortcut such as Control+Alt+Space.");
  if ((s.mode != "hold" && s.mode != "toggle") ||
      (s.output != "insert" && s.output != "clipboard" && s.output != "manual" && s.output != "both"))
    return fail("Choose a supported recording mode and output.");
  // Only the shape is checked: two or three lowercase ASCII letters. "auto" has four and is let
  // through by name below.
  bool code = (s.language.size() == 2 || s.language.size() == 3) &&
              std::all_of(s.language.begin(), s.language.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (s.language != "auto" && !code) return fail("Choose a supported language code.");
  // An empty microphone name passes, and its limit of 500 is in bytes.
  if (s.microphone.size() > 500 || (s.ui_language != "auto" && s.ui_language != "en" && s.ui_language != "de"))
    return fail("Invalid language or microphone setting.");
  if (s.service != "talvira" && s.service != "local") return fail("Choose a supported dictation service.");
  if (s.local_engine != "builtin" && s.local_engine != "whisper" && s.local_engine != "server")
    return fail("Choose a supported transcription engine.");
  if (!usable_local_model(s.local_model)) return fail(kLocalModelNeeded);
  if (s.model_idle_minutes < 0 || s.model_idle_minutes > 60) return fail(kModelIdleRange);

  // The address and model matter only to the server engine; their length is bounded
  // either way, since both stay in the file.
  const bool server = s.local_engine == "server";
  // With another engine chosen, an empty or half-typed address is accepted as long as it is valid
  // UTF-8 and short enough; switching to the server engine then makes a usable host necessary.
  if (!within(s.server_url, kMaxUrlCodePoints) || (server && !server_host(s.server_url)))
    return fail(kServerAddressNeeded);
  if (!within(s.server_model, kMaxModelCodePoints) || (server && is_blank(s.server_model)))
    return fail(kServerModelNeeded);

  // The lists may be empty, but each vocabulary entry needs some visible text within 64 code
  // points.
  if (s.vocabulary.size() > kMaxEntries ||
      !std::all_of(s.vocabulary.begin(), s.vocabulary.end(),
                   [](const std::string& entry) { return usable_entry(entry, kMaxEntryCodePoints); }))
    return fail(kVocabularyLimits);
  if (s.replacements.size() > kMaxEntries ||
      !std::all_of(s.replacements.begin(), s.replacements.end(), [](const Replacement& rule) {
        // The replacement may be empty while the text to look for may not be blank.
        return usable_entry(rule.from, kMaxEntryCodePoints) && within(rule.to, kMaxEntryCodePoints);
      }))
    return fail(kReplacementLimits);
  // Zero is accepted here, as it is for the idle minutes, but not for the tidy timeout, which
  // starts at 1.
  if (s.stop_after_silence_seconds < 0 || s.stop_after_silence_seconds > 10) return fail(kSilenceStopRange);
  if (s.history_days != 7 && s.history_days != 30 && s.history_days != 365) return fail(kHistoryDaysChoice);

  // As for the server: the address and model matter only while tidying is on.
  if (!within(s.tidy_url, kMaxUrlCodePoints) || (s.tidy && !server_host(s.tidy_url))) return fail(kTidyAddressNeeded);
  if (!within(s.tidy_model, kMaxModelCodePoints) || (s.tidy && is_blank(s.tidy_model))) return fail(kTidyModelNeeded);
  // An empty instruction passes, even while tidying is on.
  if (!within(s.tidy_instruction, 500)) return fail(kTidyInstructionLimit);
  if (s.tidy_timeout_seconds < 1 || s.tidy_timeout_seconds > 10) return fail(kTidyTimeoutRange);
  return {};
}

namespace {

// True when a key sent to `address` would cross to another machine in the clear. An
// unusable address is refused by validation; no key is ever sent to one.
bool key_goes_in_the_clear(const std::string& address) {
  auto host = server_host(address);
  if (!host) return false;
  // Dereferencing the parse result needs no check of its own: server_host has just parsed the same
  // text and returns a host only when that succeeded.
  const bool plain = boost::urls::parse_absolute_uri(address)->scheme_id() == boost::urls::scheme::http;
  // An https address gives false for any host, and a plain http one only when names_this_computer
  // accepts the host.
  return plain && !names_this_computer(*host);
}

}  // namespace

// The caller says whether a key is stored. Without one, or with another engine chosen, a plain
// http address to another machine is allowed, so the answer can change when a key is added
// although the settings stay the same.
Status check_server_key_address(const Settings& s, bool key_stored) {
  if (key_stored && s.local_engine == "server" && key_goes_in_the_clear(s.server_url))
    return fail(kServerKeyNeedsHttps);
  return {};
}

// Follows the same rule for the tidy address, with the tidy switch in place of the engine choice.
Status check_tidy_key_address(const Settings& s, bool key_stored) {
  if (key_stored && s.tidy && key_goes_in_the_clear(s.tidy_url)) return fail(kTidyKeyNeedsHttps);
  return {};
}

}  // namespace talvira
