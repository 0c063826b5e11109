#include "local_service/whisper_models.h"

#include <algorithm>

#include "local_service/engines/whisper/model_folder.h"
#include "local_service/engines/whisper/whisper_engine.h"

namespace local_service {

std::expected<std::shared_ptr<Engine>, TranscriptFailure> WhisperModels::choose(const std::string& model) {
  auto folder = whisper::find_model_folder(model);
  if (!folder) return std::unexpected(TranscriptFailure{"engine_model", folder.error()});
  const auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](const Loaded& l) { return l.folder == *folder; });
  if (it != loaded_.end()) {
    std::rotate(loaded_.begin(), it, it + 1);
    return loaded_.front().engine;
  }
  auto loaded = whisper::load_model(*folder, model);
  if (!loaded) return std::unexpected(TranscriptFailure{"engine_model", loaded.error()});
  loaded_.insert(loaded_.begin(), Loaded{*folder, std::make_shared<whisper::WhisperEngine>(std::move(*loaded))});
  if (loaded_.size() > kKept) loaded_.pop_back();
  return loaded_.front().engine;
}

}  // namespace local_service
