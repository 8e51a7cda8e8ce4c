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
  std::lock_guard lock(mu_);
  calls_.push_back(Call{program, args, limit});
  auto it = answers_.find(program);
  if (it == answers_.end() || it->second.empty())
    return velk::Err{"could not start " + program + ": no answer recorded"};
  velk::Result<Ran> answer = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return answer;
}

ScopedRunner::ScopedRunner(Runner runner) {
  auto next = std::make_shared<const Runner>(std::move(runner));
  auto& slot = runner_slot();
  std::lock_guard lock(slot.mu);
  previous_ = std::exchange(slot.current, std::move(next));
}

ScopedRunner::ScopedRunner(Recorder& recorder)
    : ScopedRunner(Runner([&recorder](const std::string& program, const std::vector<std::string>& args,
                                      milliseconds limit) { return recorder(program, args, limit); })) {}

ScopedRunner::~ScopedRunner() {
  auto& slot = runner_slot();
  std::lock_guard lock(slot.mu);
  slot.current = std::move(previous_);
}

}  // namespace actions
