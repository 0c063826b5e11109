/*
 * Turns the user's choice of model into a folder holding the files that model_files() lists. An
 * absolute choice is checked in place. Anything else must pass is_hub_id before flat_name makes a
 * folder name of it, which is tried first in the service's models folder and then in the hub
 * cache. Nothing is downloaded or created here, and a failed search comes back as a sentence for
 * the user.
 */
#include "local_service/engines/whisper/model_folder.h"

#include <cstdlib>
#include <fstream>

namespace local_service::whisper {
namespace {

// Unset, empty and relative values all give an empty path, which callers read as "not configured",
// so no result depends on the working directory.
std::filesystem::path from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value != '/') return {};
  return value;
}

std::filesystem::path home() { return from_environment("HOME"); }

// Goes through the whole list where holds_model stops at the first gap, so the error message names
// each absent file at once.
std::string missing_files(const std::filesystem::path& folder) {
  std::string missing;
  std::error_code error;
  for (const auto& file : model_files()) {
    // The error_code overload does not throw: a file that cannot be examined counts as missing.
    if (std::filesystem::is_regular_file(folder / file, error)) continue;
    missing += (missing.empty() ? "" : ", ") + file;
  }
  return missing;
}

// The first variable with an absolute path wins, even if its folder does not exist; later ones are
// then not tried.
std::filesystem::path hub_cache() {
  if (auto cache = from_environment("HF_HUB_CACHE"); !cache.empty()) return cache;
  if (auto hf_home = from_environment("HF_HOME"); !hf_home.empty()) return hf_home / "hub";
  if (auto xdg = from_environment("XDG_CACHE_HOME"); !xdg.empty()) return xdg / "huggingface" / "hub";
  if (auto h = home(); !h.empty()) return h / ".cache" / "huggingface" / "hub";
  return {};
}

}  // namespace

const std::vector<std::string>& model_files() {
  static const std::vector<std::string> kFiles{
      "config.json", "generation_config.json", "preprocessor_config.json", "vocab.json",
      "merges.txt",  "model.safetensors"};
  return kFiles;
}

bool is_hub_id(const std::string& id) {
  const auto slash = id.find('/');
  // Exactly one slash is needed: "whisper-base" and "a/b/c" both fail.
  if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return false;
  const auto part_ok = [](std::string_view part) {
    // Refusing "." and ".." keeps each part a plain name, since the id becomes part of a path.
    if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  return part_ok(std::string_view(id).substr(0, slash)) && part_ok(std::string_view(id).substr(slash + 1));
}

std::filesystem::path models_folder() {
  std::filesystem::path data = from_environment("XDG_DATA_HOME");
  if (data.empty() && !home().empty()) data = home() / ".local" / "share";
  return data / "talvira-local-service" / "models";
}

std::string flat_name(const std::string& id) {
  const auto slash = id.find('/');
  if (slash == std::string::npos) return id;
  return id.substr(0, slash) + "--" + id.substr(slash + 1);
}

std::filesystem::path own_model_folder(const std::string& id) { return models_folder() / flat_name(id); }

bool holds_model(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& file : model_files()) {
    if (!std::filesystem::is_regular_file(folder / file, error)) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> find_model_folder(const std::string& choice) {
  if (!choice.empty() && choice.front() == '/') {
    const std::filesystem::path folder = std::filesystem::path(choice).lexically_normal();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
      return std::unexpected("The model folder " + folder.string() + " does not exist.");
    if (!holds_model(folder))
      return std::unexpected("The model folder " + folder.string() + " lacks " + missing_files(folder) + ".");
    return folder;
  }
  if (!is_hub_id(choice))
    return std::unexpected("\"" + choice +
                           "\" is neither a model id such as openai/whisper-base nor an absolute folder.");
  const std::string flat = flat_name(choice);
  if (const auto own = models_folder() / flat; holds_model(own)) return own;
  if (const auto cache = hub_cache(); !cache.empty()) {
    const auto repo = cache / ("models--" + flat);
    std::ifstream ref(repo / "refs" / "main");
    std::string revision;
    // The revision becomes a path component, so only lowercase hex digits pass, which rules out
    // slashes and dots. An absent or empty ref file fails the read and ends in the message below.
    if (ref >> revision && revision.find_first_not_of("0123456789abcdef") == std::string::npos) {
      if (const auto snapshot = repo / "snapshots" / revision; holds_model(snapshot)) return snapshot;
    }
  }
  return std::unexpected("The Whisper model " + choice + " is not on this computer yet.");
}

}  // namespace local_service::whisper
