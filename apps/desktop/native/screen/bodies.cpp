/*
 * Hands the app's watched field and clock to the field and insertion code and shapes the results
 * for the commands. When the app has no watched-field state, the two readers give nothing and the
 * removal gives an error.
 */
#include "screen/bodies.h"

#include "screen/insertion.h"
#include "toolkit/app.h"

namespace screen {

std::optional<field::FieldText> mac_watch_field(tk::App& app) {
  auto state = app.state<field::WatchedField>();
  if (!state) return std::nullopt;
  return field::watch(*state);
}

std::optional<std::string> mac_read_watched(tk::App& app) {
  auto state = app.state<field::WatchedField>();
  if (!state) return std::nullopt;
  return field::read(*state);
}

velk::Result<void> mac_remove_watched(tk::App& app, size_t start, size_t length, std::string expected) {
  auto state = app.state<field::WatchedField>();
  if (!state) return velk::Err{"Velk no longer has the field it went into."};
  const auto clock = app.clock();
  // A value from remove() is the failure message; an empty one means success.
  if (auto failed = field::remove(*state, *clock, start, length, expected)) return velk::Err{std::move(*failed)};
  return {};
}

std::string insert_text(tk::App& app, std::string text) {
  return insertion::insert(app.clock(), text) == insertion::Inserted::Pasted ? "pasted" : "clipboard";
}

void mac_watch_clipboard(tk::App& app, bool on) { insertion::watch_clipboard(app, on); }

}  // namespace screen
