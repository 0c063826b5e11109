#pragma once
// The microphone test: opens the selected input for a moment and waits for its first
// buffer. Nothing is recorded or sent anywhere. It uses the audio module's host, so it
// opens exactly the device, configuration and stream a dictation would.
#include <chrono>
#include <string>

#include "audio/audio_device.h"
#include "core/result.h"

namespace talvira {

// Blocking: runs on a worker for blocking work. `microphone` is the setting: a device name,
// or empty for the system's default input.
Status run_microphone_test(AudioHost& host, const std::string& microphone,
                           std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace talvira
