/*
 * Writes to-do records as JSON objects for the pages; a missing list, due date or notes goes
 * through or_null, so each key stays present.
 */
#include "personal/todos_records.h"

namespace todos {

void to_json(tk::Json& j, const Todo& todo) {
  j = tk::Json::object();
  j["id"] = todo.id;
  j["title"] = todo.title;
  j["list"] = tk::or_null(todo.list);
  j["due"] = tk::or_null(todo.due);
  j["dueHasTime"] = todo.due_has_time;
  j["notes"] = tk::or_null(todo.notes);
}

void to_json(tk::Json& j, const Todos& todos) {
  j = tk::Json::object();
  j["lists"] = todos.lists;
  j["items"] = todos.items;
}

}  // namespace todos
