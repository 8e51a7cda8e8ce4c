#pragma once
// The to-do records that cross to the pages for every to-do app alike:
// one to-do, and the open to-dos with the names of the lists.
#include <optional>
#include <string>
#include <vector>

#include "toolkit/command.h"

namespace todos {

// One to-do; the fields in the order of its JSON keys.
struct Todo {
  std::string id;
  std::string title;
  std::optional<std::string> list;
  // Milliseconds since 1970; may carry a fraction.
  std::optional<double> due;
  bool due_has_time = false;
  std::optional<std::string> notes;
  bool operator==(const Todo&) const = default;
};
void to_json(tk::Json& j, const Todo& todo);

// The open to-dos, with the names of every list.
struct Todos {
  std::vector<std::string> lists;
  std::vector<Todo> items;
  bool operator==(const Todos&) const = default;
};
void to_json(tk::Json& j, const Todos& todos);

}  // namespace todos
