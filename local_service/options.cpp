/*
 * Turns the command line into ServiceOptions, and those into an opened speech engine.
 * parse_options walks the arguments with getopt_long and stops at the first bad one; make_engine
 * then replaces an empty model choice with the engine's default, opens the engine and passes on
 * its error text. What can be judged from one argument is refused while parsing; what depends on
 * the chosen engine, such as a missing http address, waits for make_engine. page_port works out
 * the sign-in page's port from the same options.
 */
#include "local_service/options.h"

#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "local_service/engines/pocketsphinx.h"
#include "local_service/engines/scripted.h"
#include "local_service/engines/whisper/model_folder.h"
#include "local_service/engines/whisper/whisper_engine.h"

namespace local_service {

// An explicit page port wins, even 0. Otherwise 47913 gives 47914, while 0 and 65535 give 0: after
// 0 the next number would be the fixed port 1, and after 65535 there is none.
std::uint16_t page_port(const ServiceOptions& options) {
  if (options.page_port) return *options.page_port;
  return options.port == 0 || options.port == 65535 ? 0 : static_cast<std::uint16_t>(options.port + 1);
}

// Apart from the PocketSphinx folder, which is asked for at run time, the defaults and limits here
// are plain text. Changing one in ServiceOptions or parse_options means changing it here too.
std::string usage() {
  return "Usage: talvira-local-service [options]\n"
         "The local Talvira dictation service: the service protocol over HTTPS and WSS on 127.0.0.1,\n"
         "with speech turned into text on this machine.\n"
         "\n"
         "  --port N                 listen on 127.0.0.1:N (default 47913; 0 picks a free port)\n"
         "  --page-port N            with --browser-sign-in, serve the sign-in page over plain HTTP on\n"
         "                           127.0.0.1:N (default: the port after --port; 0 picks a free port)\n"
         "  --certificate-folder DIR keep the service's own CA and certificate, its pairing secret and\n"
         "                           the sign-ins it issued in DIR (default\n"
         "                           $XDG_DATA_HOME/talvira-local-service, made on the first start)\n"
         "  --browser-sign-in        also serve the browser sign-in, open to every account of this\n"
         "                           computer (for development: standing in for the hosted service)\n"
         "  --engine NAME            pocketsphinx (default): English, offline, decoded while you speak\n"
         "                           whisper: Whisper, offline, in every language the model knows\n"
         "                           http: an OpenAI-style transcription server (whisper.cpp, faster-whisper,\n"
         "                                 LocalAI, a hosted provider)\n"
         "                           scripted: a hash of the audio instead of words (for tests)\n"
         "  --model DIR              the PocketSphinx model folder (default " +
         default_pocketsphinx_model().string() +
         ")\n"
         "  --model ID_OR_FOLDER     with --engine whisper: a hub model id (default openai/whisper-base),\n"
         "                           looked for in the service's models folder and the hub's cache, or an\n"
         "                           absolute folder holding the model's files\n"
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

// Reads decimal digits only. from_chars takes no sign, space or "0x" and reports overflow, and the
// check on `end` refuses leftovers: "80a" stops at the "a" and fails, as does an empty text.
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
  // Long options without a letter start at 256, above every character, so they cannot be mistaken
  // for 'h' or for the '?' and ':' that getopt_long returns for errors.
  enum Option : int {
    kHelp = 'h',
    kNoSpokenPunctuation = 256,
    kBrowserSignIn,
    kPort,
    kPagePort,
    kCertificateFolder,
    kEngine,
    kModel,
    kHttpUrl,
    kHttpModel,
    kHttpTimeout,
    kHttpKeyEnv,
  };
  // The null third field makes getopt_long return the last one, which the switch below handles.
  // The zero entry ends the table.
  static const option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"no-spoken-punctuation", no_argument, nullptr, kNoSpokenPunctuation},
      {"browser-sign-in", no_argument, nullptr, kBrowserSignIn},
      {"port", required_argument, nullptr, kPort},
      {"page-port", required_argument, nullptr, kPagePort},
      {"certificate-folder", required_argument, nullptr, kCertificateFolder},
      {"engine", required_argument, nullptr, kEngine},
      {"model", required_argument, nullptr, kModel},
      {"http-url", required_argument, nullptr, kHttpUrl},
      {"http-model", required_argument, nullptr, kHttpModel},
      {"http-timeout", required_argument, nullptr, kHttpTimeout},
      {"http-key-env", required_argument, nullptr, kHttpKeyEnv},
      {nullptr, 0, nullptr, 0},
  };
  // Gives the full spelling of an option from its value, for the whole-name check and the
  // messages. 'h' gives "--help", also when "-h" was typed.
  auto name_of = [](int value) {
    for (const option& o : kOptions)
      if (o.val == value) return "--" + std::string(o.name);
    return std::string();
  };

  // getopt_long wants argv as main() has it: the program's name first, a null pointer last.
  // It reorders nothing here ("+": options end at the first other argument).
  std::vector<char*> argv{const_cast<char*>("talvira-local-service")};
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  // The closing null is not counted: "--port 0" makes four entries and an argc of 3.
  const int argc = static_cast<int>(argv.size() - 1);
  opterr = 0;  // its messages are ours to word
  optind = 0;  // a fresh scan, whatever parsed before

  auto unknown = [](std::string_view typed) {
    return std::unexpected("Unknown option \"" + std::string(typed) + "\" (see --help).");
  };
  ServiceOptions options;
  while (true) {
    // The argument this round starts with, noted before getopt_long moves optind past it and its
    // value. optind is 0 only before the first call, which begins at 1.
    const int at = optind == 0 ? 1 : optind;
    const int found = getopt_long(argc, argv.data(), "+:h", kOptions, nullptr);
    if (found == -1) {
      // getopt_long steps over a "--", which names no option of ours.
      if (optind != at) return unknown(argv[at]);
      break;
    }
    const std::string_view typed = argv[at];
    // Covers unknown names, ambiguous beginnings and a value given to an option that takes none,
    // such as "--help=x".
    if (found == '?') return unknown(typed);
    // An option is taken only as typed whole: getopt_long would also take any unambiguous
    // beginning of a long name ("--po"), which a later option could make ambiguous, and
    // "-hh".
    const std::string name = name_of(found == ':' ? optopt : found);
    // Cutting at "=" lets "--port=0" match "--port"; without one, find gives npos and the whole
    // argument is compared.
    if (typed.substr(0, typed.find('=')) != name && !(found == kHelp && typed == "-h")) return unknown(typed);
    // The ":" after "+" in the option string makes a missing value return ':' instead of '?', with
    // the option in optopt. Tested after the spelling, so a bare "--po" is called unknown, not
    // short of a value.
    if (found == ':') return std::unexpected(name + " needs a value.");
    // optarg is null for options that take no value, and a string cannot be built from null.
    const std::string value = optarg ? optarg : "";
    switch (found) {
      case kHelp:
        // Parsing goes on after --help, so a bad argument later in the line still fails.
        options.help = true;
        break;
      case kNoSpokenPunctuation:
        options.spoken_punctuation = false;
        break;
      case kBrowserSignIn:
        options.browser_sign_in = true;
        break;
      case kPort:
      case kPagePort: {
        // The limit of 65535 makes the narrowing cast below lossless. emplace() marks the page
        // port as given, so "--page-port 0" asks for a free port and not for the one after --port.
        auto port = number(name, value, 65535);
        if (!port) return std::unexpected(port.error());
        (found == kPort ? options.port : options.page_port.emplace()) = static_cast<std::uint16_t>(*port);
        break;
      }
      case kCertificateFolder:
        // An empty folder in the options means the default one, so an empty value is refused here.
        // --model, by contrast, accepts an empty value as its default.
        if (value.empty()) return std::unexpected("--certificate-folder needs a folder.");
        options.certificate_folder = value;
        break;
      case kEngine:
        if (value != "pocketsphinx" && value != "whisper" && value != "http" && value != "scripted") {
          return std::unexpected("Unknown engine \"" + value + "\" (choose pocketsphinx, whisper, http or scripted).");
        }
        options.engine = value;
        break;
      case kModel:
        options.model = value;
        break;
      case kHttpUrl:
        options.http.url = value;
        break;
      case kHttpModel:
        options.http.model = value;
        break;
      case kHttpTimeout: {
        // The app stops waiting 95 s after "finish".
        auto seconds = number(name, value, 95);
        // number() allows 0 and words its error without the lower limit, so both failures get this
        // message.
        if (!seconds || *seconds == 0) return std::unexpected("--http-timeout needs a number of seconds from 1 to 95.");
        options.http.timeout = std::chrono::seconds(*seconds);
        break;
      }
      case kHttpKeyEnv:
        // Only the variable's name is kept; make_engine reads the key itself.
        options.key_variable = value;
        break;
      default:
        return unknown(typed);
    }
  }
  // Scanning stops at the first argument that is not an option: in "--port 0 extra --help",
  // "extra" is reported and "--help" is never reached.
  if (optind < argc) return unknown(argv[optind]);
  return options;
}

std::expected<std::unique_ptr<Engine>, std::string> make_engine(const ServiceOptions& options) {
  if (options.engine == "scripted") return std::make_unique<ScriptedEngine>();
  if (options.engine == "http") {
    if (options.http.url.empty()) return std::unexpected("The http engine needs --http-url.");
    // A copy, since the options are const and the key belongs only in what the engine receives. An
    // unset variable leaves api_key as it was.
    HttpEngineOptions http = options.http;
    if (const char* key = std::getenv(options.key_variable.c_str())) http.api_key = key;
    auto engine = HttpEngine::open(std::move(http));
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<Engine>(std::move(*engine));
  }
  if (options.engine == "whisper") {
    // The same choice goes to both calls: first to find the folder, then along with that folder to
    // load the model.
    const std::string choice = options.model.empty() ? std::string(kDefaultWhisperModel) : options.model.string();
    auto folder = whisper::find_model_folder(choice);
    if (!folder) return std::unexpected(folder.error());
    auto model = whisper::load_model(*folder, choice);
    if (!model) return std::unexpected(model.error());
    return std::unique_ptr<Engine>(std::make_unique<whisper::WhisperEngine>(std::move(*model)));
  }
  // Reached for "pocketsphinx" and for any name not matched above; parse_options lets no other
  // name through. Of the engines, only this one is given the spoken punctuation setting.
  auto engine = PocketSphinxEngine::open(options.model.empty() ? default_pocketsphinx_model() : options.model,
                                         options.spoken_punctuation ? SpokenPunctuation::On : SpokenPunctuation::Off);
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<Engine>(std::move(*engine));
}

}  // namespace local_service
