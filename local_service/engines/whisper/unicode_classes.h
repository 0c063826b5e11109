#pragma once
// The character classes of the GPT-2 pre-tokenizer that Whisper's tokenizer splits text with:
// Unicode letters (\p{L}), numbers (\p{N}) and white space (\s), by code point.

namespace local_service::whisper {

enum class CharClass { Letter, Number, Space, Other };

CharClass char_class(char32_t code);

}  // namespace local_service::whisper
