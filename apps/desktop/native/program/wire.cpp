#include "program/wire.h"

#include <iterator>

#include "actions/commands.h"
#include "agents/commands.h"
#include "audio/commands.h"
#include "audio/system_tap.h"
#include "files/commands.h"
#include "manifest/access.h"
#include "personal/commands.h"
#include "screen/commands.h"
#include "screen/watched_field.h"
#include "shell/commands.h"
#include "shell/states.h"
#include "toolkit/ops/ops.h"

namespace program {

const tk::cmd::Table& command_table() {
  static const auto* table = [] {
    std::vector<tk::cmd::Row> rows;
    for (auto part : {shell::command_rows, screen::command_rows, personal::command_rows, actions::command_rows,
                      files::command_rows, audio::command_rows, agents::command_rows}) {
      auto more = part();
      rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return new tk::cmd::Table(std::move(rows));
  }();
  return *table;
}

std::shared_ptr<const tk::AccessRules> access_rules() {
  static const auto rules = manifest::access_rules(command_table().names());
  return rules;
}

void wire(tk::App& app) {
  app.manage(std::make_shared<audio::SystemTap>());
  app.manage(std::make_shared<shell::PendingLinks>());
  app.manage(std::make_shared<shell::PendingSignIn>());
  app.manage(std::make_shared<shell::PendingServices>());
  app.manage(std::make_shared<shell::NotchState>());
  app.manage(std::make_shared<insertion::WatchedField>());
  app.manage(std::make_shared<shell::Updates>());
  tk::register_operations(app);
  app.set_dispatcher(command_table().dispatcher());
}

}  // namespace program
