#include "audio/microphones.h"

namespace talvira {

json list_microphones(App&) { return json::array(); }

}  // namespace talvira
