#include "media/media_pause.h"

namespace talvira {

std::function<void()> pause_playing_media(App&) { return [] {}; }

}  // namespace talvira
