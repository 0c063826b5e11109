#pragma once
// The local service's command line: where it listens and which engine turns speech into
// text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "local_service/engines/engine.h"
#include "local_service/engines/http.h"

namespace local_service {

// The Whisper model of `--engine whisper` without `--model`.
inline constexpr std::string_view kDefaultWhisperModel = "openai/whisper-base";

struct ServiceOptions {
  std::uint16_t port = 47913;
  // The plain-HTTP port of the sign-in page; by default the next one after `port` (a free one
  // when `port` is 0 or the last).
  std::optional<std::uint16_t> page_port;
  // Where the service's own certificate, its pairing secret and the sign-ins it issued are
  // kept. Without it they are kept in the user's data folder, and the service presents the
  // build's development certificate in builds that have one.
  std::filesystem::path certificate_folder;
  // Serves the browser sign-in to any caller (development builds standing in for the hosted
  // service); off, only the holder of the pairing secret gets tokens.
  bool browser_sign_in = false;
  std::string engine = "pocketsphinx";
  // PocketSphinx's model folder (the Debian one when empty), or Whisper's model id or folder.
  std::filesystem::path model;
  HttpEngineOptions http;  // its api_key is filled from the environment by make_engine
  std::string key_variable = "TALVIRA_TRANSCRIPTION_API_KEY";
  bool spoken_punctuation = true;  // PocketSphinx writes "comma" as ",", ...
  bool help = false;
};

// The port of the sign-in page for these options.
std::uint16_t page_port(const ServiceOptions& options);

// The text printed by --help.
std::string usage();

// Reads the arguments after the program name ("--port 0" and "--port=0" alike); a failure is
// one sentence naming the argument. Uses getopt_long's global state: one caller at a time.
std::expected<ServiceOptions, std::string> parse_options(std::span<const char* const> args);

// Builds and checks the chosen engine (the model loads, the address is usable), so a
// service that cannot transcribe never starts. Reads the API key from the environment.
std::expected<std::unique_ptr<Engine>, std::string> make_engine(const ServiceOptions& options);

}  // namespace local_service
