/*
 * Gathers the command rows of each subsystem into one vector, moving each subsystem's rows in; the
 * rows keep the order of the add calls.
 */
#include "app/command_table.hpp"

#include <iterator>

#include "account/commands.hpp"
#include "app/core_commands.hpp"
#include "assistant/commands.hpp"
#include "screen/commands.hpp"
#include "speech/commands.hpp"

namespace tavelo::app {

std::vector<CommandRow> command_table() {
  std::vector<CommandRow> table;
  auto add = [&](std::vector<CommandRow> rows) {
    table.insert(table.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
  };
  add(core_commands());
  add(account_commands());
  add(transcription_commands());
  add(assistant_commands());
  add(screen_commands());
  return table;
}

}  // namespace tavelo::app
