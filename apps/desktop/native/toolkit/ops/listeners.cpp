/*
 * Keeps the table of listeners behind one lock, so that adding, removing and looking up an id can
 * come from different threads.
 */
#include "toolkit/ops/listeners.h"

#include <map>

#include "util/guarded.h"

namespace tk::ops {
namespace {

struct Book {
  uint64_t last = 0;
  std::map<uint64_t, Listener> listeners;
};

velk::Guarded<Book>& book() {
  static auto* b = new velk::Guarded<Book>;  // outlives threads still running at exit
  return *b;
}

}  // namespace

uint64_t add_listener(Listener listener) {
  auto b = book().lock();
  // Raised before use, so the first id is 1 and a removed listener's id is not handed out again.
  const uint64_t id = ++b->last;
  b->listeners.emplace(id, std::move(listener));
  return id;
}

bool remove_listener(std::string_view facility, std::string_view event, uint64_t id) {
  auto b = book().lock();
  auto it = b->listeners.find(id);
  if (it == b->listeners.end() || it->second.facility != facility || it->second.event != event) return false;
  b->listeners.erase(it);
  return true;
}

bool has_listener(uint64_t id) {
  return book().with([&](const Book& b) { return b.listeners.count(id) > 0; });
}

}  // namespace tk::ops
