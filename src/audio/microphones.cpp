/*
 * Collects the current host's input device names as a JSON array, in host order, skipping unnamed
 * devices.
 */
#include "audio/microphones.h"

#include "audio/audio_device.h"

namespace talvira {

json list_microphones(App&) {
  json names = json::array();
  for (auto& device : audio_host()->devices()) {
    if (!device || !device->supports_input()) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  return names;
}

}  // namespace talvira
