/*
 * Swaps the process-wide runner and launcher for test ones and records what they are asked to do.
 * A ScopedRunner made from a Recorder puts two forwarding functions into the runner slot; each
 * call through them ends in Recorder::record, which logs it and picks the answer. The guard's
 * destructor puts back what the slot held before.
 */
#include "platform/linux/stand_in/run.h"

#include <utility>

namespace actions {

using std::chrono::milliseconds;

void Recorder::answer(const std::string& program, velk::Result<Ran> result) {
  std::lock_guard lock(mu_);
  answers_[program].push_back(std::move(result));
}

std::vector<Call> Recorder::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> Recorder::calls_to(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.program == program) out.push_back(c);
  return out;
}

velk::Result<Ran> Recorder::operator()(const std::string& program, const std::vector<std::string>& args,
                                       milliseconds limit) {
  return record(Call{program, args, limit});
}

velk::Result<Ran> Recorder::launch(const std::string& program, const std::vector<std::string>& args,
                                   milliseconds settle) {
  return record(Call{program, args, settle, true});
}

velk::Result<Ran> Recorder::record(Call call) {
  std::lock_guard lock(mu_);
  // Copied before the call is moved into the log, because the lookup and the error text still need
  // the name.
  const std::string program = call.program;
  // Logged before the lookup, so a call without an answer shows in calls() as well.
  calls_.push_back(std::move(call));
  auto it = answers_.find(program);
  if (it == answers_.end() || it->second.empty())
    return velk::Err{"could not start " + program + ": no answer recorded"};
  velk::Result<Ran> answer = it->second.front();
  // The last answer stays queued: with A and B queued, three calls get A, B and B.
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

ScopedRunner::ScopedRunner(Runner runner, Launcher launcher) {
  auto next = std::make_shared<const Runner>(std::move(runner));
  auto next_launcher = std::make_shared<const Launcher>(std::move(launcher));
  auto& slot = runner_slot();
  // One lock covers both exchanges, so nobody holding the slot's mutex sees a new runner beside an
  // old launcher.
  std::lock_guard lock(slot.mu);
  previous_ = std::exchange(slot.current, std::move(next));
  previous_launcher_ = std::exchange(slot.launcher, std::move(next_launcher));
}

ScopedRunner::ScopedRunner(Runner runner) : ScopedRunner(runner, runner) {}

ScopedRunner::ScopedRunner(Recorder& recorder)
    : ScopedRunner(Runner([&recorder](const std::string& program, const std::vector<std::string>& args,
                                      milliseconds limit) { return recorder(program, args, limit); }),
                   Launcher([&recorder](const std::string& program, const std::vector<std::string>& args,
                                        milliseconds settle) { return recorder.launch(program, args, settle); })) {}

// Guards must end in the reverse order of their making; an outer one ending first would have its
// runner put back by the inner one.
ScopedRunner::~ScopedRunner() {
  auto& slot = runner_slot();
  std::lock_guard lock(slot.mu);
  slot.current = std::move(previous_);
  slot.launcher = std::move(previous_launcher_);
}

}  // namespace actions
