#include "local_service/whisper_models.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "local_service/engines/whisper/model_folder.h"
#include "local_service/engines/whisper/whisper_engine.h"

namespace local_service {

namespace {

// Asks the kernel to read the weights into the page cache now, on a thread of its own, so a
// dictation's first pass over them does not wait on the disk. The engine's mapping then
// finds them there.
void read_ahead(const std::filesystem::path& weights) {
  const int fd = ::open(weights.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::thread([fd] {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
  }).detach();
}

}  // namespace

std::expected<std::shared_ptr<Engine>, TranscriptFailure> WhisperModels::choose(const std::string& model,
                                                                                std::chrono::minutes idle,
                                                                                Clock::time_point now) {
  auto folder = whisper::find_model_folder(model);
  if (!folder) return std::unexpected(TranscriptFailure{"engine_model", folder.error()});
  const auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](const Loaded& l) { return l.folder == *folder; });
  if (it != loaded_.end()) {
    std::rotate(loaded_.begin(), it, it + 1);
    loaded_.front().idle = idle;
    loaded_.front().last_used = now;
    return loaded_.front().engine;
  }
  auto loaded = whisper::load_model(*folder, model);
  if (!loaded) return std::unexpected(TranscriptFailure{"engine_model", loaded.error()});
  read_ahead(*folder / "model.safetensors");
  loaded_.insert(loaded_.begin(),
                 Loaded{*folder, std::make_shared<whisper::WhisperEngine>(std::move(*loaded)), idle, now});
  if (loaded_.size() > kKept) loaded_.pop_back();
  return loaded_.front().engine;
}

std::size_t WhisperModels::drop_idle(Clock::time_point now) {
  const auto before = loaded_.size();
  std::erase_if(loaded_, [&](Loaded& l) {
    if (l.engine.use_count() > 1) l.last_used = std::max(l.last_used, now);  // a dictation holds it
    return l.idle.count() > 0 && now - l.last_used >= l.idle;
  });
  const auto dropped = before - loaded_.size();
  // The decoder's buffers and the tokenizer's tables were on the heap: give the pages back,
  // so a service at rest costs little memory.
  if (dropped > 0) ::malloc_trim(0);
  return dropped;
}

void WhisperModels::forget(const std::filesystem::path& folder) {
  std::erase_if(loaded_, [&](const Loaded& l) { return l.folder == folder; });
  ::malloc_trim(0);
}

}  // namespace local_service
