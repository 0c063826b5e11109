/*
 * Receives commands by name with JSON arguments, checks them against a table, runs the matching
 * handler and returns one JSON answer or an error sentence. Main handlers run at once in the
 * caller's thread; task handlers run as coroutines on the runtime's io context, and their answers
 * are posted back to the main thread. The argument check always precedes the handler, so handlers
 * read their required arguments without testing them again. State lives in App and its AppState
 * rather than here, apart from the table itself, which is built once. The snapshot gathers that
 * state, along with stored-key and account lookups, into one object.
 */
#include "app/bridge.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "app/preferences.h"
#include "app/speech_model_commands.h"
#include "app/windows.h"
#include "audio/microphones.h"
#include "auth/account.h"
#include "auth/local_service.h"
#include "dictation/controller.h"
#include "dictation/pending_result.h"
#include "dictation/server_key.h"
#include "dictation/speech_models.h"
#include "dictation/type_again.h"
#include "history/history.h"
#include "output/delivery.h"
#include "permissions/permissions.h"
#include "shortcuts/shortcut_state.h"
#include "spine/identity.h"
#include "telemetry/telemetry.h"

namespace talvira {
namespace {

// Adapts operations that yield only success or an error to the JSON answer a command needs:
// success becomes null and an error keeps its sentence.
Result<json> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

// The page sends a name, not an address, so it can open just the three paths listed here. For
// example, "plans" opens the configured site base followed by "/pricing". Another name opens
// nothing and gets the microphone sentence. The base and path are joined as they are, so the slash
// comes from the path.
Result<json> open_page(App& app, const std::string& page) {
  std::string path;
  if (page == "plans") path = "/pricing";
  else if (page == "privacy") path = "/privacy";
  else if (page == "connections") path = "/app/desktop/connections";
  else return fail("Open your system settings and allow microphone access for Talvira.");
  if (!app.shell().open_url(app.config().site_base_url + path)) return fail("Could not open the requested page.");
  return json(nullptr);
}

// Only these two names are passed on, so a page cannot put text of its own into the reported
// events.
Result<json> report_setup_event(App& app, const std::string& event) {
  if (event != "setup_viewed" && event != "setup_completed") return fail("Unsupported setup event.");
  report_event(app, event);
  return json(nullptr);
}

Result<json> dismiss_overlay_result(App& app, const std::string& result_id) {
  AppState& s = app.state();
  // Held to the end so a new dictation cannot start between the check and the change.
  auto active = s.active_dictation.lock();
  json state = s.dictation.get();
  // The id must match the result now waiting, so a late click on an earlier result cannot dismiss
  // a newer one. The string test comes first because reading another JSON type as a string would
  // throw.
  if (is_waiting_for_manual_copy(state)) {
    auto id = state.find("id");
    if (id != state.end() && id->is_string() && id->get<std::string>() == result_id) {
      // The return to idle is scheduled only when finish_manual_copy yields a generation, which is
      // handed on to the scheduler. The page gets null either way.
      if (auto generation = finish_manual_copy(app, state, /*copied=*/false))
        schedule_manual_copy_idle(app, *generation);
      return json(nullptr);
    }
  }
  return fail("This result is no longer waiting to be copied.");
}

// Throws when the argument is missing or not a string, so it relies on refuse_arguments having run
// and on the command declaring the argument as String.
std::string arg_string(const json& args, std::string_view name) { return args.at(name).get<std::string>(); }

// The number of entries a search may answer: 1 to 500, whatever the page sent.
int search_limit(const json& limit) {
  // The limit is clamped as a double because converting an out-of-range double to int is
  // undefined. So 12.7 gives 12, 0.5 and -3 give 1, and a million gives the upper limit. NaN would
  // pass through the clamp unchanged, so it is answered first.
  const double asked = limit.get<double>();
  if (std::isnan(asked)) return 1;
  return static_cast<int>(std::clamp(std::floor(asked), 1.0, static_cast<double>(kHistorySearchLimit)));
}

std::vector<Command> make_catalogue() {
  // Leaves the task handler empty. invoke_command picks the handler by the runs field, so the two
  // must agree; building commands through these helpers keeps them so.
  auto main = [](std::string_view name, std::vector<ArgSpec> args, MainHandler handler) {
    return Command{name, Runs::Main, std::move(args), std::move(handler), {}};
  };
  // Takes the arguments last, unlike main, so that a command without them can leave them out. Task
  // handlers receive their JSON by value: the coroutine then owns it and can still read it after a
  // suspension, when the caller's object may be gone.
  auto task = [](std::string_view name, TaskHandler handler, std::vector<ArgSpec> args = {}) {
    return Command{name, Runs::Task, std::move(args), {}, std::move(handler)};
  };
  return {
      task("get_state", [](App& app, json) -> Task<Result<json>> { co_return co_await build_snapshot(app); }),
      main("list_microphones", {}, [](App& app, const json&) -> Result<json> { return list_microphones(app); }),
      main("get_permissions", {}, [](App& app, const json&) -> Result<json> { return get_permissions(app); }),
      task("request_microphone_permission",
           [](App& app, json) -> Task<Result<json>> { co_return co_await request_microphone_permission(app); }),
      task("request_insertion_permission",
           [](App& app, json) -> Task<Result<json>> { co_return co_await request_insertion_permission(app); }),
      main("request_shortcut_permission", {},
           [](App& app, const json&) { return null_or(request_shortcut_permission(app)); }),
      main("add_gnome_shortcut", {}, [](App& app, const json&) { return null_or(add_gnome_shortcut(app)); }),
      main("remove_gnome_shortcut", {}, [](App& app, const json&) { return null_or(remove_gnome_shortcut(app)); }),
      main("report_setup_event", {{"event", ArgType::String}},
           [](App& app, const json& a) { return report_setup_event(app, arg_string(a, "event")); }),
      main("start_login", {}, [](App& app, const json&) { return null_or(start_login(app)); }),
      task("sign_out",
           [](App& app, json) -> Task<Result<json>> {
             // Signing out gets the dictation steps as two callbacks: one cancels a running
             // dictation, the other clears the pending result and publishes the idle phase. They
             // hold app by reference, so it must outlive the coroutine.
             SignOutDictation dictation{[&app] { cancel_dictation(app); },
                                        [&app] {
                                          set_pending_result(app, std::nullopt);
                                          publish_dictation_state(app, json{{"phase", "idle"}});
                                        }};
             co_return null_or(co_await sign_out(app, std::move(dictation)));
           }),
      task("refresh_quota", [](App& app, json) -> Task<Result<json>> { co_return co_await refresh_quota(app); }),
      main("save_settings", {{"settings", ArgType::Settings}},
           [](App& app, const json& a) -> Result<json> {
             // The dereference relies on the argument check, which has already parsed this same
             // object as settings. The answer is what apply_settings returned, not what the page
             // sent, so the page shows the values that took effect.
             auto stored = apply_settings(app, *settings_from_json(a.at("settings")));
             if (!stored) return fail(stored.error());
             return settings_to_json(*stored);
           }),
      // The key is answered with nothing but whether it was taken; it never travels back.
      task("set_server_key",
           [](App& app, json a) -> Task<Result<json>> {
             std::string key = a.at("key").get<std::string>();
             co_return null_or(co_await set_server_key(app, std::move(key)));
           },
           {{"key", ArgType::String}}),
      // The same for the key of the language model that tidies the words.
      task("set_tidy_key",
           [](App& app, json a) -> Task<Result<json>> {
             std::string key = a.at("key").get<std::string>();
             co_return null_or(co_await set_tidy_key(app, std::move(key)));
           },
           {{"key", ArgType::String}}),
      main("get_local_service", {},
           [](App& app, const json&) -> Result<json> {
             // Wrapped in an object with a named field rather than answered as a bare boolean.
             return json{{"available", local_service_available(app.config())}};
           }),
      // The speech models of the service on this computer.
      task("list_models", [](App& app, json) -> Task<Result<json>> { co_return co_await list_models(app); }),
      task("download_model",
           [](App& app, json a) -> Task<Result<json>> {
             std::string id = a.at("id").get<std::string>();
             co_return co_await download_model(app, std::move(id));
           },
           {{"id", ArgType::String}}),
      task("cancel_model_download",
           [](App& app, json a) -> Task<Result<json>> {
             std::string id = a.at("id").get<std::string>();
             co_return null_or(co_await cancel_model_download(app, std::move(id)));
           },
           {{"id", ArgType::String}}),
      // A folder of the user's own, checked when it is chosen: null when it holds a model.
      task("check_model_folder",
           [](App& app, json a) -> Task<Result<json>> {
             // The folder check goes through run_blocking so that disk access does not hold up the
             // io context. The path is copied into the lambda, which therefore does not depend on
             // the argument object. A problem found is returned as a successful answer for the
             // page to show, not as a failed command.
             auto checking = app.runtime().run_blocking([path = a.at("path").get<std::string>()] {
               return model_folder_problem(path).value_or(json(nullptr));
             });
             co_return co_await std::move(checking);
           },
           {{"path", ArgType::String}}),
      task("remove_model",
           [](App& app, json a) -> Task<Result<json>> {
             std::string id = a.at("id").get<std::string>();
             co_return co_await remove_model_command(app, std::move(id));
           },
           {{"id", ArgType::String}}),
      main("start_dictation", {}, [](App& app, const json&) { return null_or(start_dictation(app)); }),
      main("stop_dictation", {},
           [](App& app, const json&) -> Result<json> {
             // stop_dictation reports nothing back here, so null says only that the request was
             // made, not that a transcript is ready.
             stop_dictation(app);
             return json(nullptr);
           }),
      main("cancel_dictation", {},
           [](App& app, const json&) -> Result<json> {
             cancel_dictation(app);
             return json(nullptr);
           }),
      main("clear_result", {}, [](App& app, const json&) { return null_or(clear_result(app)); }),
      main("copy_result", {{"resultId", ArgType::OptionalString}},
           [](App& app, const json& a) {
             // A missing id and a null one both become an empty optional. The contains test must
             // come first, because indexing a const JSON object with an absent key is undefined.
             std::optional<std::string> id;
             if (a.contains("resultId") && a["resultId"].is_string()) id = a["resultId"].get<std::string>();
             return null_or(copy_result(app, id));
           }),
      main("dismiss_overlay_result", {{"resultId", ArgType::String}},
           [](App& app, const json& a) { return dismiss_overlay_result(app, arg_string(a, "resultId")); }),
      task("recover_result", [](App& app, json) -> Task<Result<json>> { co_return co_await recover_result(app); }),
      task("discard_result", [](App& app, json) -> Task<Result<json>> { co_return co_await discard_result(app); }),
      main("open_page", {{"page", ArgType::String}},
           [](App& app, const json& a) { return open_page(app, arg_string(a, "page")); }),
      main("open_settings", {}, [](App& app, const json&) { return null_or(open_settings_window(app)); }),
      main("set_shortcut_capture", {{"active", ArgType::Boolean}},
           [](App& app, const json& a) -> Result<json> {
             set_shortcut_capture(app, a.at("active").get<bool>());
             return json(nullptr);
           }),
      task("search_history",
           [](App& app, json a) -> Task<Result<json>> {
             std::string query = a.at("query").get<std::string>();
             // The argument check accepts any JSON number, including fractions and negatives, so
             // the range is enforced here.
             const int limit = search_limit(a.at("limit"));
             co_return co_await search_history(app, std::move(query), limit);
           },
           {{"query", ArgType::String}, {"limit", ArgType::Number}}),
      task("delete_history_entry",
           [](App& app, json a) -> Task<Result<json>> {
             std::string id = a.at("id").get<std::string>();
             co_return null_or(co_await delete_history_entry(app, std::move(id)));
           },
           {{"id", ArgType::String}}),
      task("clear_history",
           [](App& app, json) -> Task<Result<json>> { co_return null_or(co_await clear_history(app)); }),
      task("type_history_entry",
           [](App& app, json a) -> Task<Result<json>> {
             std::string id = a.at("id").get<std::string>();
             co_return null_or(co_await type_history_entry(app, std::move(id)));
           },
           {{"id", ArgType::String}}),
      main("quit_app", {},
           [](App& app, const json&) -> Result<json> {
             quit_app(app);
             return json(nullptr);
           }),
  };
}

// Supplies the end of the "must be ..." sentence in refuse_arguments. The switch has no default,
// so a compiler can warn when a new ArgType lacks a phrase; the final return covers values outside
// the enum.
const char* type_phrase(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::OptionalString:
      return "a string or null";
    case ArgType::Boolean:
      return "true or false";
    case ArgType::Number:
      return "a number";
    case ArgType::Settings:
      return "a valid settings object";
  }
  return "";
}

// The bridge's own sentence for arguments it refuses, or nothing when they are fine.
std::optional<std::string> refuse_arguments(const Command& command, const json& args) {
  // Stops at the first problem. For open_page, an empty object gives: The command "open_page"
  // needs the argument "page". A page of 3 gives: The argument "page" of the command "open_page"
  // must be a string. Even commands without arguments need an object. Only declared arguments are
  // looked at, so extra ones pass unnoticed.
  const std::string name(command.name);
  if (!args.is_object()) return "The command \"" + name + "\" needs its arguments as an object.";
  for (const ArgSpec& spec : command.args) {
    const std::string arg(spec.name);
    auto it = args.find(arg);
    if (it == args.end()) {
      // Left out is allowed for this type alone, so its handler must cope with an absent key as
      // well as null.
      if (spec.type == ArgType::OptionalString) continue;
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): built once, then returned
      return "The command \"" + name + "\" needs the argument \"" + arg + "\".";
    }
    bool ok = false;
    switch (spec.type) {
      case ArgType::String:
        ok = it->is_string();
        break;
      case ArgType::OptionalString:
        ok = it->is_string() || it->is_null();
        break;
      case ArgType::Boolean:
        ok = it->is_boolean();
        break;
      case ArgType::Number:
        ok = it->is_number();
        break;
      case ArgType::Settings:
        // The settings are parsed in full just to see whether they are valid; save_settings parses
        // them again when it runs.
        ok = settings_from_json(*it).has_value();
        break;
    }
    if (ok) continue;
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): built once, then returned
    return "The argument \"" + arg + "\" of the command \"" + name + "\" must be " + type_phrase(spec.type) + ".";
  }
  return std::nullopt;
}

}  // namespace

const std::vector<Command>& command_catalogue() {
  // Built on the first call and never changed afterwards, so references and pointers into it stay
  // valid for the rest of the run. Task coroutines depend on that, since the lambda that started
  // them lives in this table.
  static const std::vector<Command> catalogue = make_catalogue();
  return catalogue;
}

void invoke_command(App& app, std::string_view name, const json& args, std::function<void(Result<json>)> settle) {
  const Command* command = nullptr;
  for (const Command& c : command_catalogue())
    if (c.name == name) command = &c;
  if (!command) {
    settle(fail("There is no command named \"" + std::string(name) + "\"."));
    return;
  }
  // An unknown name or refused arguments settle at once, before a handler has had any effect.
  if (auto refusal = refuse_arguments(*command, args)) {
    settle(fail(*refusal));
    return;
  }
  // Built now as an owned string because name is only a view, and a task may need the sentence
  // long after this call has returned.
  const std::string failed = "The command \"" + std::string(name) + "\" failed unexpectedly.";
  if (command->runs == Runs::Main) {
    // The answer starts as the failure sentence, so a handler that throws leaves it in place and
    // the exception's own text is not shown. Settling happens outside the try block, so an
    // exception from settle is not mistaken for a failed command and settled a second time.
    Result<json> answer = fail(failed);
    try {
      answer = command->on_main(app, args);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the command's failure sentence stands
    }
    settle(std::move(answer));
    return;
  }
  // Task commands answer on the main thread when their coroutine ends, however it ends.
  auto shared_settle = std::make_shared<std::function<void(Result<json>)>>(std::move(settle));
  // The arguments are copied into the handler's by-value parameter before this function returns,
  // so the caller's reference need not last. The settle function sits behind a shared pointer so
  // that the completion handler and the function it posts can both hold it without copying the
  // callable.
  asio::co_spawn(app.runtime().io(), command->on_task(app, args),
                 [&app, shared_settle, failed](const std::exception_ptr& error, Result<json> answer) {
                   // After an exception the answer argument holds no real result, so the failure
                   // sentence replaces it.
                   if (error) answer = fail(failed);
                   // The completion handler runs on the io context, so the answer is moved into a
                   // function that calls settle on the main thread.
                   app.post_to_main(
                       [shared_settle, answer = std::move(answer)]() mutable { (*shared_settle)(std::move(answer)); });
                 });
}

// The fields are read one after another with waits in between, so a change made during a wait
// shows up in later fields but not in those already filled. The dictation, shortcut, last and
// pending values follow the last wait and are read together.
Task<json> build_snapshot(App& app) {
  AppState& s = app.state();
  json snapshot = json::object();
  snapshot["settings"] = settings_to_json(s.settings.get());
  // Whether an API key is stored, never the key. A store that cannot be read counts as none.
  auto key = co_await read_server_key(app);
  // False both when the read fails and when the stored key is empty, so a store error does not
  // stop the snapshot.
  snapshot["server_key_set"] = key && !key->empty();
  // The tidying key is asked of the store only while tidying is on, so a store that
  // would prompt to be unlocked is not bothered for a feature the user does not use.
  if (s.settings.get().tidy) {
    auto tidy_key = co_await read_tidy_key(app);
    snapshot["tidy_key_set"] = tidy_key && !tidy_key->empty();
  } else {
    // Uses what is already known without waiting on the store; when nothing is known, the answer
    // is false.
    snapshot["tidy_key_set"] = known_tidy_key_set(app).value_or(false);
  }
  snapshot["platform"] = identity::kPlatform;
  snapshot["wayland"] = is_wayland_session();
  snapshot["version"] = identity::kVersion;
  snapshot["release_channel"] = identity::kReleaseChannel;
  snapshot["permissions"] = build_permissions(app);
  snapshot["account"] = co_await account_state(app);
  snapshot["dictation"] = s.dictation.get();
  snapshot["shortcut"] = s.shortcut.get();
  auto last = s.last_result.get();
  // An absent result is written as null rather than left out, so the pages find the field in
  // either case. The pending id below is treated the same way.
  snapshot["last"] = last ? *last : json(nullptr);
  auto pending = s.pending_result_id.get();
  snapshot["pending"] = pending ? json(*pending) : json(nullptr);
  co_return snapshot;
}

}  // namespace talvira
