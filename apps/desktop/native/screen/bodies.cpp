#include "screen/bodies.h"

#include "screen/context.h"
#include "screen/field.h"
#include "screen/insertion.h"
#include "toolkit/app.h"

namespace screen {

tk::Json mac_front_app() { return context::to_json(context::front_app()); }

tk::Json mac_context(bool pointer) { return context::to_json(context::read(pointer)); }

tk::Json fn_key_usage() {
  const auto usage = context::fn_usage();
  return usage ? tk::Json(*usage) : tk::Json(nullptr);
}

tk::Json mac_watch_field(tk::App& app) {
  auto state = app.state<field::WatchedField>();
  if (!state) return nullptr;
  const auto text = field::watch(*state);
  return text ? field::to_json(*text) : tk::Json(nullptr);
}

tk::Json mac_read_watched(tk::App& app) {
  auto state = app.state<field::WatchedField>();
  if (!state) return nullptr;
  const auto text = field::read(*state);
  return text ? tk::Json(*text) : tk::Json(nullptr);
}

velk::Result<tk::Json> mac_remove_watched(tk::App& app, size_t start, size_t length, std::string expected) {
  auto state = app.state<field::WatchedField>();
  if (!state) return velk::Err{"Velk no longer has the field it went into."};
  const auto clock = app.clock();
  if (auto failed = field::remove(*state, *clock, start, length, expected)) return velk::Err{std::move(*failed)};
  return tk::Json(nullptr);
}

std::string insert_text(tk::App& app, std::string text) {
  return insertion::insert(app.clock(), text) == insertion::Inserted::Pasted ? "pasted" : "clipboard";
}

void copy_text(std::string text) { insertion::copy(text); }

bool press_return() { return insertion::press_return(); }

void request_accessibility() { insertion::request_trust(); }

tk::Json mac_clipboard() { return insertion::to_json(insertion::read_clipboard()); }

void mac_watch_clipboard(tk::App& app, bool on) { insertion::watch_clipboard(app, on); }

}  // namespace screen
