#pragma once
// The tests' name for the dictation service they script (scripting/dictation_script.h); the
// program includes dictation_service.h alone.
#include "local_service/scripting/dictation_script.h"
