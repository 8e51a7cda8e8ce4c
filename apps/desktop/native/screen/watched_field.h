#pragma once
// The field the assistant last wrote into, if any: one per process.
#include <optional>

#include "platform/accessibility.h"
#include "util/guarded.h"

namespace field {

// The kept text field: its element, held (with its 0.25 s messaging
// timeout) until replaced or forgotten. Nothing else is kept.
struct Kept {
  platform::ax::Element element;
};

// Held while a field is read or written through it, so a take-back and a
// new watch never interleave.
struct WatchedField {
  velk::Guarded<std::optional<Kept>> kept;
};

}  // namespace field

namespace insertion {
// Start-up registers the state under this name.
using WatchedField = field::WatchedField;
}  // namespace insertion
