#pragma once
#include <memory>
#include <mutex>

namespace insertion {

struct Field;

// The field the assistant last wrote into, if any.
struct WatchedField {
  std::mutex mu;
  std::shared_ptr<Field> field;
};

}  // namespace insertion
