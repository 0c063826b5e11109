#pragma once
// The embedded engine: PocketSphinx with the US English model that Debian's
// pocketsphinx-en-us installs. It decodes while the audio arrives, so finishing a dictation
// costs only the end of the utterance, whatever the dictation's length, and its running guess
// (the best words so far) can be shown meanwhile.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "local_service/engines/engine.h"

namespace local_service {

std::filesystem::path default_pocketsphinx_model();

// Whether the spoken words "comma", "period", "full stop", "question mark", "exclamation
// mark", "colon", "new line" and "new paragraph" are written as their marks.
enum class SpokenPunctuation { On, Off };

// The decoder's words as text: sentences start with a capital, "i" is "I", and with spoken
// punctuation on, the spoken marks are written.
std::string written_text(std::string_view hypothesis, SpokenPunctuation punctuation);

class PocketSphinxEngine final : public Engine {
 public:
  // Checks the model's files and loads one decoder, so that a missing or broken model stops
  // the program at start. The failure is one sentence naming the missing file or folder.
  static std::expected<std::unique_ptr<PocketSphinxEngine>, std::string> open(
      const std::filesystem::path& model_dir = default_pocketsphinx_model(),
      SpokenPunctuation punctuation = SpokenPunctuation::On);
  ~PocketSphinxEngine() override;

  // "auto" and "en" decode; any other language ends with the English-only sentence. The
  // request's vocabulary is recognised when said and written as the user spells it; words
  // the dictionary lacks get a pronunciation, and an entry with a word that cannot be said
  // (digits, symbols, another script) is left out.
  std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) override;

  struct Pool;
  struct Vocabulary;

 private:
  explicit PocketSphinxEngine(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace local_service
