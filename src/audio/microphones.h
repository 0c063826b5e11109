#pragma once
#include "spine/app.h"

namespace talvira {

// Names of the input devices that can record.
json list_microphones(App& app);

}  // namespace talvira
