#pragma once
// Where a Whisper model the user chose lives on this computer. A choice is a hub model id
// ("openai/whisper-base") or an absolute folder holding the hub's files. A hub id is looked
// for in the service's models folder (<data>/talvira-local-service/models/openai--whisper-base)
// and then in the hub's own cache, where its standard clients keep what they downloaded
// ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub: models--openai--whisper-base,
// the snapshot its refs/main names).
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace local_service::whisper {

// The files a model folder must hold.
const std::vector<std::string>& model_files();

// True for "owner/name" made of letters, digits, '-', '_' and '.' (not "." or ".." alone).
bool is_hub_id(const std::string& id);

// The service's own models folder.
std::filesystem::path models_folder();

// A hub id's folder name in the models folder: "openai/whisper-base" is "openai--whisper-base".
std::string flat_name(const std::string& id);

// Where the service keeps a hub id's files: models_folder() / flat_name(id).
std::filesystem::path own_model_folder(const std::string& id);

// True when `folder` holds every file of model_files().
bool holds_model(const std::filesystem::path& folder);

// The folder holding the chosen model's files, or a sentence saying what is missing.
std::expected<std::filesystem::path, std::string> find_model_folder(const std::string& choice);

}  // namespace local_service::whisper
