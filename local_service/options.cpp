#include "local_service/options.h"

#include <charconv>
#include <cstdlib>

#include "local_service/pocketsphinx_engine.h"
#include "local_service/scripted_engine.h"

namespace local_service {

std::uint16_t page_port(const ServiceOptions& options) {
  if (options.page_port) return *options.page_port;
  return options.port == 0 || options.port == 65535 ? 0 : static_cast<std::uint16_t>(options.port + 1);
}

std::string usage() {
  return "Usage: talvira-local-service [options]\n"
         "The local Talvira dictation service: the service protocol over HTTPS and WSS on 127.0.0.1,\n"
         "with speech turned into text on this machine.\n"
         "\n"
         "  --port N                 listen on 127.0.0.1:N (default 47913; 0 picks a free port)\n"
         "  --page-port N            serve the sign-in page over plain HTTP on 127.0.0.1:N\n"
         "                           (default: the port after --port; 0 picks a free port)\n"
         "  --certificate-folder DIR keep the service's own CA and certificate in DIR (default\n"
         "                           $XDG_DATA_HOME/talvira-local-service, made on the first start)\n"
         "  --engine NAME            pocketsphinx (default): English, offline, decoded while you speak\n"
         "                           http: an OpenAI-style transcription server (whisper.cpp, faster-whisper,\n"
         "                                 LocalAI, a hosted provider)\n"
         "                           scripted: a hash of the audio instead of words (for tests)\n"
         "  --model DIR              the PocketSphinx model folder (default " +
         default_pocketsphinx_model().string() +
         ")\n"
         "  --no-spoken-punctuation  write \"comma\", \"period\", \"new line\", ... as words, not as marks\n"
         "  --http-url URL           the server's transcription address,\n"
         "                           e.g. http://127.0.0.1:8080/v1/audio/transcriptions\n"
         "  --http-model NAME        the \"model\" sent with each recording (default whisper-1)\n"
         "  --http-timeout SECONDS   how long to wait for the server's answer (default 60, at most 95)\n"
         "  --http-key-env VARIABLE  the environment variable holding the server's API key\n"
         "                           (default TALVIRA_TRANSCRIPTION_API_KEY; sent as a Bearer token)\n"
         "  -h, --help               show this text\n";
}

namespace {

std::expected<unsigned long, std::string> number(std::string_view name, std::string_view text, unsigned long max) {
  unsigned long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::unexpected(std::string(name) + " needs a whole number up to " + std::to_string(max) + ", not \"" +
                           std::string(text) + "\".");
  }
  return value;
}

}  // namespace

std::expected<ServiceOptions, std::string> parse_options(std::span<const char* const> args) {
  ServiceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "-h" || name == "--help") {
      options.help = true;
      continue;
    }
    if (name == "--no-spoken-punctuation") {
      options.spoken_punctuation = false;
      continue;
    }
    const bool takes_value = name == "--port" || name == "--page-port" || name == "--certificate-folder" ||
                             name == "--engine" || name == "--model" || name == "--http-url" ||
                             name == "--http-model" || name == "--http-timeout" || name == "--http-key-env";
    if (!takes_value) return std::unexpected("Unknown option \"" + std::string(name) + "\" (see --help).");
    if (i + 1 >= args.size()) return std::unexpected(std::string(name) + " needs a value.");
    const std::string value = args[++i];
    if (name == "--port") {
      auto port = number(name, value, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--page-port") {
      auto port = number(name, value, 65535);
      if (!port) return std::unexpected(port.error());
      options.page_port = static_cast<std::uint16_t>(*port);
    } else if (name == "--certificate-folder") {
      if (value.empty()) return std::unexpected("--certificate-folder needs a folder.");
      options.certificate_folder = value;
    } else if (name == "--engine") {
      if (value != "pocketsphinx" && value != "http" && value != "scripted") {
        return std::unexpected("Unknown engine \"" + value + "\" (choose pocketsphinx, http or scripted).");
      }
      options.engine = value;
    } else if (name == "--model") {
      options.model = value;
    } else if (name == "--http-url") {
      options.http.url = value;
    } else if (name == "--http-model") {
      options.http.model = value;
    } else if (name == "--http-timeout") {
      // The app stops waiting 95 s after "finish".
      auto seconds = number(name, value, 95);
      if (!seconds || *seconds == 0) return std::unexpected("--http-timeout needs a number of seconds from 1 to 95.");
      options.http.timeout = std::chrono::seconds(*seconds);
    } else {
      options.key_variable = value;
    }
  }
  return options;
}

std::expected<std::unique_ptr<Engine>, std::string> make_engine(const ServiceOptions& options) {
  if (options.engine == "scripted") return std::make_unique<ScriptedEngine>();
  if (options.engine == "http") {
    if (options.http.url.empty()) return std::unexpected("The http engine needs --http-url.");
    HttpEngineOptions http = options.http;
    if (const char* key = std::getenv(options.key_variable.c_str())) http.api_key = key;
    auto engine = HttpEngine::open(std::move(http));
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<Engine>(std::move(*engine));
  }
  auto engine = PocketSphinxEngine::open(options.model.empty() ? default_pocketsphinx_model() : options.model,
                                         options.spoken_punctuation ? SpokenPunctuation::On : SpokenPunctuation::Off);
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<Engine>(std::move(*engine));
}

}  // namespace local_service
