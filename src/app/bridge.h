#pragma once
// The command catalogue: the one place where every command the pages can invoke is
// declared with the thread it runs on, its arguments and its handler.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "spine/app.h"

namespace talvira {

enum class Runs { Main, Task };

enum class ArgType {
  String,
  OptionalString,  // a string, null, or left out
  Boolean,
  Number,    // any JSON number
  Settings,  // an object that reads as Settings
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

using MainHandler = std::function<Result<json>(App&, const json& args)>;
using TaskHandler = std::function<Task<Result<json>>(App&, json args)>;

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  MainHandler on_main;
  TaskHandler on_task;
};

const std::vector<Command>& command_catalogue();

// Checks the arguments, then runs the command on its thread. Called on the main thread;
// `settle` is called exactly once, on the main thread, with the answer or the sentence.
void invoke_command(App& app, std::string_view name, const json& args, std::function<void(Result<json>)> settle);

// The state snapshot the pages start from.
Task<json> build_snapshot(App& app);

}  // namespace talvira
