#pragma once
// The named commands: one table that gives each its kind, its arguments, how
// its work runs and its body; the dispatcher matches, decodes and runs from it.
#include <string>
#include <string_view>
#include <vector>

#include "shell/args.h"
#include "toolkit/app.h"

namespace cmd {

enum class Kind { Sync, Async };

// Where an asynchronous command's work runs.
enum class Work {
  Main,            // synchronous: on the main thread
  OffMain,         // the blocking pool through off_main
  ActionsOffMain,  // the blocking pool through actions::off_main
  Pool,            // the blocking pool without wrapper: a dead work answers its description alone
  Task,            // in the task itself
};

using Body = velk::Result<tk::Response> (*)(tk::App& app, const Args& args);

struct Param {
  std::string_view key;
  const Type* type;
};

struct Command {
  std::string_view name;
  Kind kind;
  Work work;
  bool takes_app;      // the application handle is injected under "app"
  bool takes_pending;  // the Services queue is injected under "pending"
  std::vector<Param> params;
  Body body;  // null: not available in this build
};

const std::vector<Command>& commands();
const Command* find(std::string_view name);
std::vector<std::string> command_names();

// The dispatcher: false, without answering, for a name that is not a command.
bool dispatch(tk::App& app, tk::Invoke& call, tk::Reply& reply);

// Reads a call's declared parameters in order; the first that fails is
// reported with the dispatcher's text.
velk::Result<Args> decode_args(const Command& command, const tk::Invoke& call);

// The error of a command whose body is not in this build.
std::string unavailable(std::string_view name);

}  // namespace cmd
