/*
 * Finds a call's command in the table by name, decodes the declared arguments and runs the body
 * where the entry's work says. dispatch answers a Sync command before it returns. For an Async one
 * it moves the call and its reply into a shared Pending, and a runtime task then decodes and
 * chooses the place of work. Decode errors, a null body and failed jobs come back as error
 * replies.
 */
#include "shell/dispatch.h"

#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "actions/off_main.h"

namespace cmd {
namespace {

using velk::Err;
using velk::Result;

}  // namespace

// Keys the command does not declare are ignored. A payload that is not an object counts as having
// no keys, so it passes only when each parameter is Optional. A bytes call fails at the first
// parameter, yet is accepted by a command that declares none.
Result<Args> decode_args(const Command& c, const tk::Invoke& call) {
  Args args;
  for (const auto& p : c.params) {
    if (call.bytes) {
      return Err{fmt::format(
          "invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC call used a bytes payload",
          p.key, c.name)};
    }
    const Json* value = nullptr;
    if (call.payload.is_object()) {
      auto it = call.payload.find(std::string(p.key));
      if (it != call.payload.end()) value = &*it;
    }
    if (!value && p.type->tag != Tag::Optional) {
      return Err{fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", p.key, c.name)};
    }
    // A null value gets here only for an Optional type, so decode must take null as an absent key.
    auto decoded = decode(*p.type, value);
    if (!decoded.ok()) return Err{fmt::format("invalid args `{}` for command `{}`: {}", p.key, c.name, decoded.error())};
    args.add(p.key, std::move(decoded).value());
  }
  return args;
}

namespace {

// Runs after decoding, so bad arguments are reported ahead of a command that has no body.
Result<tk::Response> run_body(tk::App& app, const Command& c, const Args& args) {
  if (!c.body) return Err{unavailable(c.name)};
  return c.body(app, args);
}

// Keys and pointers refer into the vector from commands(), which must therefore stay in place and
// unchanged. The map is built on first use and never freed. Of two equal names, emplace keeps the
// first.
const std::unordered_map<std::string_view, const Command*>& by_name() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const Command*>;
    for (const auto& c : commands()) m->emplace(c.name, &c);
    return m;
  }();
  return *map;
}

// The call and its reply, moved into the task.
struct Pending {
  tk::Invoke call;
  tk::Reply reply;
  void answer(Result<tk::Response> r) {
    if (reply) reply(std::move(r));
  }
};

// Work may outlive this call, so the arguments and the Pending are held by shared_ptr, while app
// and c are captured by reference and must outlast the work.
void run_async(tk::App& app, const Command& c, std::shared_ptr<Pending> pending) {
  auto args = decode_args(c, pending->call);
  if (!args.ok()) return pending->answer(Err{args.error()});
  auto shared_args = std::make_shared<Args>(std::move(args).value());
  switch (c.work) {
    case Work::OffMain:
    case Work::ActionsOffMain: {
      auto work = [&app, &c, shared_args] { return run_body(app, c, *shared_args); };
      auto done = [pending](Result<tk::Response> r) { pending->answer(std::move(r)); };
      if (c.work == Work::OffMain) {
        tk::off_main<tk::Response>(app.runtime(), std::move(work), std::move(done));
      } else {
        actions::off_main<tk::Response>(app.runtime(), std::move(work), std::move(done));
      }
      return;
    }
    case Work::Pool: {
      tk::Job job;
      // The body and the reply both run inside the pool job, and a failure is answered with its
      // description alone.
      job.run = [&app, &c, shared_args, pending] { pending->answer(run_body(app, c, *shared_args)); };
      job.failed = [pending](tk::TaskFailure f) { pending->answer(Err{f.describe()}); };
      app.runtime().spawn_blocking(std::move(job));
      return;
    }
    case Work::Task:
    case Work::Main:
      pending->answer(run_body(app, c, *shared_args));
      return;
  }
}

}  // namespace

std::string unavailable(std::string_view name) { return fmt::format("{} is not available in this build", name); }

const Command* find(std::string_view name) {
  auto it = by_name().find(name);
  return it == by_name().end() ? nullptr : it->second;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : commands()) names.emplace_back(c.name);
  return names;
}

// On false the call and reply have not been moved from, so the caller can still use them. After an
// Async command both are moved from.
bool dispatch(tk::App& app, tk::Invoke& call, tk::Reply& reply) {
  const Command* c = find(call.name);
  if (!c) return false;
  if (c->kind == Kind::Sync) {
    auto args = decode_args(*c, call);
    reply(args.ok() ? run_body(app, *c, args.value()) : Result<tk::Response>(Err{args.error()}));
    return true;
  }
  // Nothing is decoded before the task starts.
  auto pending = std::make_shared<Pending>(Pending{std::move(call), std::move(reply)});
  tk::Job task;
  task.run = [&app, c, pending] { run_async(app, *c, pending); };
  task.failed = [pending](tk::TaskFailure f) { pending->answer(Err{f.describe()}); };
  app.runtime().spawn(std::move(task));
  return true;
}

}  // namespace cmd
