/*
 * Looks up a call's row by name, checks its arguments and runs the body where the row says.
 * Dispatching numbers the call, then either binds and runs it at once for a main-thread row, or
 * moves call and reply into a spawned task that binds the arguments and hands the body to the
 * blocking pool. Binding reads each parameter through decode_param, which check_args also uses
 * without running a body. Tasks keep pointers into the table's rows and a reference to the app, so
 * both must outlive them.
 */
#include "toolkit/cmd/table.h"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "toolkit/runtime.h"

namespace tk::cmd {
namespace {

using velk::Err;
using velk::Result;

// The call and its reply, moved into the task.
struct Pending {
  Invoke call;
  Arrival arrival;
  Reply reply;
  void answer(Answer a) {
    if (reply) reply(std::move(a));
  }
};

void run_task(App& app, const Row& row, const std::shared_ptr<Pending>& pending) {
  auto bound = row.prepare(pending->call, pending->arrival);
  if (!bound.ok()) return pending->answer(Err{bound.error()});
  // Shared ownership lets the closures below hold the one bound call, with its decoded values,
  // until the pool runs it.
  auto shared = std::make_shared<Bound>(std::move(bound).value());
  switch (row.work) {
    case Work::OffMain:
    case Work::ActionsOffMain:
      // Both wrappers answer a dead work with the same sentence.
      tk::off_main<Response>(
          app.runtime(), [&app, shared] { return (*shared)(app); },
          [pending](Answer a) { pending->answer(std::move(a)); });
      return;
    case Work::Pool: {
      Job job;
      job.run = [&app, shared, pending] { pending->answer((*shared)(app)); };
      job.failed = [pending](TaskFailure f) { pending->answer(Err{f.describe()}); };
      app.runtime().spawn_blocking(std::move(job));
      return;
    }
    case Work::MainThread: pending->answer((*shared)(app)); return;
  }
}

}  // namespace

Arrival arrive() {
  // fetch_add returns the count before the addition, so the first call gets 0 + 1 = 1, and no two
  // threads get the same number.
  static std::atomic<uint64_t> taken{0};
  return {taken.fetch_add(1) + 1};
}

std::string unavailable(std::string_view name) { return fmt::format("{} is not available in this build", name); }

Result<Json> decode_param(std::string_view command, std::string_view key, const Type& type, const Invoke& call) {
  if (call.bytes) {
    return Err{
        fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the IPC call "
                    "used a bytes payload",
                    key, command)};
  }
  // A null pointer stands for an absent key, which includes a payload that is not an object. Only
  // optional types pass that on to decode; a key present with JSON null reaches decode for every
  // type.
  const Json* value = nullptr;
  if (call.payload.is_object()) {
    auto it = call.payload.find(std::string(key));
    if (it != call.payload.end()) value = &*it;
  }
  if (!value && type.tag != Tag::Optional) {
    return Err{fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key, command)};
  }
  auto decoded = decode(type, value, call.repeated.top().child(key));
  if (!decoded.ok()) return Err{fmt::format("invalid args `{}` for command `{}`: {}", key, command, decoded.error())};
  return decoded;
}

velk::Result<void> check_args(const Row& row, const Invoke& call) {
  for (const auto& p : row.params) VELK_TRY(decode_param(row.name, p.key, *p.type, call));
  return {};
}

Table::Table(std::vector<Row> rows) : rows_(std::move(rows)) {
  // The map holds views and pointers into rows_, so rows_ must not grow or be reordered after this
  // loop.
  for (const auto& r : rows_) {
    if (!by_name_.emplace(r.name, &r).second) throw std::logic_error(fmt::format("two commands are named {}", r.name));
  }
}

const Row* Table::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.emplace_back(r.name);
  return out;
}

bool Table::dispatch(App& app, Invoke& call, Reply& reply) const {
  const Row* row = find(call.name);
  if (!row) return false;
  // Taken after the lookup, so an unknown name uses up no number, and before any task starts, so
  // numbers follow dispatch order.
  const Arrival arrival = arrive();
  if (row->work == Work::MainThread) {
    auto bound = row->prepare(call, arrival);
    reply(bound.ok() ? bound.value()(app) : Answer(Err{bound.error()}));
    return true;
  }
  // Nothing is decoded before the task starts.
  auto pending = std::make_shared<Pending>(Pending{std::move(call), arrival, std::move(reply)});
  Job task;
  task.run = [&app, row, pending] { run_task(app, *row, pending); };
  task.failed = [pending](TaskFailure f) { pending->answer(Err{f.describe()}); };
  app.runtime().spawn(std::move(task));
  return true;
}

Dispatcher Table::dispatcher() const {
  return [this](App& app, Invoke& call, Reply& reply) { return dispatch(app, call, reply); };
}

}  // namespace tk::cmd
