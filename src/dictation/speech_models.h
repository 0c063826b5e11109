#pragma once
// The Whisper models of the dictation service on this computer as the pages manage them:
// the list with each model's state, a download with its progress, cancelling it and
// removing a model, all through the service's /desktop/models routes; and which engine a
// dictation asks for while the chosen model is not ready. Requests go to the chosen
// service, which has to be this computer's.
//
// While a download runs, one poll on the runtime asks for the list four times a second and
// sends "model-state" {"id", "state", "downloaded_bytes", "total_bytes", "bytes_per_second",
// "message"} to every window for each model whose state changed; it ends when no model
// downloads any more.
#include <chrono>
#include <optional>
#include <string>

#include "spine/app.h"

namespace talvira {

inline constexpr const char* kModelsNeedThisComputer =
    "Choose This computer as the dictation service and save before managing its speech models.";
inline constexpr const char* kModelsUnsupported =
    "The dictation service on this computer cannot manage speech models; update talvira-local-service.";
inline constexpr const char* kModelListInvalid =
    "The dictation service on this computer sent an unreadable model list.";
inline constexpr const char* kModelIdInvalid = "Choose a speech model by its name, such as openai/whisper-base.";

inline constexpr std::chrono::milliseconds kModelPollInterval{250};

// The sentence for a model the service does not offer.
std::string model_not_offered(const std::string& id);

// The "models" array of GET /desktop/models (each entry an object with a string "id" and
// "state"); sends "model-state" for each model whose state changed since last sent, and
// starts the poll when one downloads.
Task<Result<json>> list_models(App& app);

// Starts the download of `id`, or joins the one under way; answers the model's entry.
Task<Result<json>> download_model(App& app, std::string id);

// Stops the download of `id`; the service removes its partial files.
Task<Status> cancel_model_download(App& app, std::string id);

// Removes the model's folder at the service. The settings are left to the caller.
Task<Status> remove_model(App& app, std::string id);

// What is wrong with the folder `path` as a Whisper model in the hub's files, as the
// service on this computer reads them: nothing when it is usable, else {"problem":
// "not_absolute" | "no_folder" | "missing" | "not_whisper", "missing": [file names]}.
// Blocking (reads config.json); the service's engine checks everything else when it loads.
std::optional<json> model_folder_problem(const std::string& path);
// The same as the sentence the user reads.
Status check_model_folder(const std::string& path);

// The "model-state" payload of a model's entry in the list.
json model_state_event(const json& model);

// For a dictation with `settings`, asked with `token` right before its session request:
// the state ("absent", "downloading", "damaged") of the chosen hub model when the service
// holds it and it is not ready, so that the light engine stands in for it; nothing when
// Whisper should be asked as chosen (the model is ready, is a folder of the user's, is not
// in the service's list, or the service could not say). The first dictation of each such
// stretch sends "engine-fallback" {"model", "state"} for the overlay.
Task<std::optional<std::string>> model_stand_in(App& app, const Settings& settings, const std::string& token);

}  // namespace talvira
