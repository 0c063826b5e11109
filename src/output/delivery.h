#pragma once
// Putting transcripts where the user wants them.
#include <optional>
#include <string>

#include "app/app.h"

namespace talvira {

// True exactly when XDG_SESSION_TYPE is "wayland".
bool is_wayland_session();

bool is_waiting_for_manual_copy(const json& dictation_state);

// Ends a result that waits for manual copy. Returns the generation of the idle step to
// schedule when the state changed.
std::optional<std::uint64_t> finish_manual_copy(App& app, const json& dictation_state, bool copied);
void schedule_manual_copy_idle(App& app, std::uint64_t generation);

Status copy_result(App& app, const std::optional<std::string>& result_id);

}  // namespace talvira
