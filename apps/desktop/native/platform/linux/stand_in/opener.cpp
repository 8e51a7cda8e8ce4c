// The opener's stand-in: records what it would open.
#include "platform/opener.h"
#include "platform/linux/stand_in/opener.h"

#include <mutex>

namespace platform {
namespace {

// mu guards both lists, which keep the order of the calls and any repeats.
struct Record {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> items;
};

// Allocated once and never freed, so calls made while the program exits still find it. Each call
// returns the same object, which is why the functions below can lock and use it through separate
// calls.
Record& record() {
  static auto* r = new Record;
  return *r;
}

}  // namespace

velk::Result<void> open_url(const std::string& url) {
  std::lock_guard lock(record().mu);
  record().urls.push_back(url);
  return {};
}

velk::Result<void> reveal_item(const std::string& path) {
  std::lock_guard lock(record().mu);
  record().items.push_back(path);
  return {};
}

std::vector<std::string> stand_in::opened_urls() {
  std::lock_guard lock(record().mu);
  return record().urls;
}

std::vector<std::string> stand_in::revealed_items() {
  std::lock_guard lock(record().mu);
  return record().items;
}

void stand_in::clear_opener() {
  std::lock_guard lock(record().mu);
  record().urls.clear();
  record().items.clear();
}

}  // namespace platform
