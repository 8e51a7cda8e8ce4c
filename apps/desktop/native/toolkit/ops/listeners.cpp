#include "toolkit/ops/listeners.h"

#include <map>
#include <mutex>

namespace tk::ops {
namespace {

struct Book {
  std::mutex mu;
  uint64_t last = 0;
  std::map<uint64_t, Listener> listeners;
};

Book& book() {
  static auto* b = new Book;  // outlives threads still running at exit
  return *b;
}

}  // namespace

uint64_t add_listener(Listener listener) {
  std::lock_guard lock(book().mu);
  const uint64_t id = ++book().last;
  book().listeners.emplace(id, std::move(listener));
  return id;
}

bool remove_listener(std::string_view facility, std::string_view event, uint64_t id) {
  std::lock_guard lock(book().mu);
  auto it = book().listeners.find(id);
  if (it == book().listeners.end() || it->second.facility != facility || it->second.event != event) return false;
  book().listeners.erase(it);
  return true;
}

bool has_listener(uint64_t id) {
  std::lock_guard lock(book().mu);
  return book().listeners.count(id) > 0;
}

}  // namespace tk::ops
