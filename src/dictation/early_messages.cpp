/*
 * Drains the recording stream while audio is still being sent and passes the recognised words on
 * to the pages at a limited rate. Each take empties the stream, keeps just the newest partial,
 * then shows it if the interval allows. An end met on the way is remembered, and next hands it out
 * later.
 */
#include "dictation/early_messages.h"

#include <cstdio>

namespace talvira {
namespace {

// The last `limit` bytes of `text`, starting at a character and, where the cut falls inside
// a word, after it.
std::string end_of(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  // With 10,000 bytes and a limit of 8,192 the cut is at 1,808; if byte 1,807 is no space, the
  // text starts after the next space, or at the cut when none follows.
  if (start > 0 && text[start - 1] != ' ') {
    const auto space = text.find(' ', start);
    if (space != std::string::npos) start = space + 1;
  }
  return text.substr(start);
}

}  // namespace

void EarlyMessages::take(WebSocketConnection& stream, std::chrono::steady_clock::time_point now) {
  while (!ended_) {
    auto message = stream.take();
    if (!message) break;
    if (message->kind == StreamMessage::Kind::Ended) {
      ended_ = true;
      break;
    }
    if (message->kind != StreamMessage::Kind::Text) continue;
    auto value = parse_json_strict(message->payload);
    if (!value || !value->is_object()) continue;
    const json type = value->value("type", json());
    if (type == "partial") {
      take_partial(*value);
    } else if (type == "result" && !told_of_dropped_) {
      told_of_dropped_ = true;
      std::fprintf(stderr,
                   "talvira-desktop: the dictation service sent a result before the recording was finished; it "
                   "and any other before the end were ignored.\n");
    }
  }
  // Runs even when nothing arrived: words held back at 100 ms go out with the first take at 250 ms
  // or later.
  show_waiting(now);
}

Task<std::optional<StreamMessage>> EarlyMessages::next(WebSocketConnection& stream, std::chrono::milliseconds wait) {
  // take has already consumed the end message.
  if (ended_) co_return StreamMessage{StreamMessage::Kind::Ended, {}};
  co_return co_await stream.next(wait);
}

void EarlyMessages::take_partial(const json& message) {
  auto text = message.find("text");
  if (text == message.end() || !text->is_string()) return;
  std::string words = end_of(text->get_ref<const std::string&>(), kPartialLimitBytes);
  // Words that went back to what is shown cancel the newer ones still waiting.
  if (words == shown_) waiting_.reset();
  else waiting_ = std::move(words);
}

void EarlyMessages::show_waiting(std::chrono::steady_clock::time_point now) {
  if (!waiting_ || (shown_at_ && now - *shown_at_ < kPartialInterval)) return;
  shown_ = std::move(*waiting_);
  waiting_.reset();
  shown_at_ = now;
  app_.emit("dictation-partial", json{{"text", shown_}});
}

}  // namespace talvira
