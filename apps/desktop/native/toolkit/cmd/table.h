#pragma once
// The program's table of named commands, joined from every subsystem's rows,
// and the dispatcher that matches, decodes and runs from it.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "toolkit/cmd/row.h"

namespace tk::cmd {

class Table {
 public:
  // Throws std::logic_error when two rows share a name.
  explicit Table(std::vector<Row> rows);

  const std::vector<Row>& rows() const { return rows_; }
  const Row* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Answers false, without replying, for a name that is not a command;
  // otherwise `reply` is called exactly once, now (a synchronous command or
  // a refused one) or from the command's task.
  bool dispatch(App& app, Invoke& call, Reply& reply) const;

  // The dispatcher the application handle calls; the table must outlive it.
  Dispatcher dispatcher() const;

 private:
  std::vector<Row> rows_;
  std::unordered_map<std::string_view, const Row*> by_name_;
};

// Reads a call's declared parameters in order without running the body; the
// first that fails is reported with the dispatcher's text.
velk::Result<void> check_args(const Row& row, const Invoke& call);

}  // namespace tk::cmd
