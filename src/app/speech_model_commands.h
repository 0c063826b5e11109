#pragma once
// The pages' commands for the speech models of the service on this computer that reach
// beyond the service: removing the model in use also switches the engine back to the light
// one, so no later dictation asks for a model that is gone.
#include <string>

#include "spine/app.h"

namespace talvira {

inline constexpr const char* kFinishBeforeRemovingModel = "Finish your dictation before removing the model it uses.";

// The remove_model command: answers {"switched_engine": true} when the removed model was
// the chosen one and the settings now name the light engine, else {"switched_engine": false}.
Task<Result<json>> remove_model_command(App& app, std::string id);

}  // namespace talvira
