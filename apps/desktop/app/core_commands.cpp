/*
 * Implements the core commands as coroutines over SharedState. Reads take a read guard and return
 * JSON, changes take a write guard and return null. The two window commands hand off to the window
 * helpers with the context's host and window. core_commands lists each command as a row with its
 * name, the shared state it uses and its argument names.
 */
#include "app/core_commands.hpp"

#include "app/window.hpp"
#include "core/state.hpp"

namespace tavelo::app {
namespace {

runtime::Task<CommandResult> get_settings(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().read();
  // The settings are turned into JSON while the read guard is still held.
  co_return json::to_json(state->settings);
}

runtime::Task<CommandResult> update_settings(CommandContext& ctx, AppSettings settings) {
  auto state = co_await ctx.shared<SharedState>().write();
  state->settings = std::move(settings);
  co_return nullptr;
}

runtime::Task<CommandResult> get_app_state(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().read();
  co_return json::to_json(AppStateResponse{state->connection_state, state->meeting});
}

runtime::Task<CommandResult> start_meeting(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().write();
  // The check and the new meeting record are made under the same write guard.
  if (state->connection_state != ConnectionState::OnlineReady) {
    // The command is refused unless the connection is OnlineReady, and the meeting record is then
    // left as it was.
    co_return std::unexpected("Cannot start meeting: not online and ready");
  }
  // Starting an active meeting restarts its record with a new start time.
  state->meeting = MeetingState{true, rfc3339_utc_now(), 0};
  co_return nullptr;
}

runtime::Task<CommandResult> stop_meeting(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().write();
  // Stopping succeeds even with no meeting active; it resets the record to a default MeetingState.
  state->meeting = MeetingState{};
  co_return nullptr;
}

runtime::Task<CommandResult> toggle_window_visibility_command(CommandContext& ctx) {
  co_return co_await toggle_window_visibility(ctx.host(), ctx.window());
}

runtime::Task<CommandResult> move_window_position_command(CommandContext& ctx,
                                                          std::string position) {
  co_return co_await move_window_position(ctx.host(), ctx.window(), std::move(position));
}

}  // namespace

std::vector<CommandRow> core_commands() {
  std::vector<CommandRow> rows;
  // uses<SharedState>() names the state a command needs; the two window commands pass {} because
  // they touch none.
  rows.push_back(task_command("get_settings", uses<SharedState>(), std::tuple{}, get_settings));
  rows.push_back(task_command("update_settings", uses<SharedState>(),
                              std::tuple{Arg<AppSettings>{"settings"}}, update_settings));
  rows.push_back(task_command("get_app_state", uses<SharedState>(), std::tuple{}, get_app_state));
  rows.push_back(task_command("start_meeting", uses<SharedState>(), std::tuple{}, start_meeting));
  rows.push_back(task_command("stop_meeting", uses<SharedState>(), std::tuple{}, stop_meeting));
  rows.push_back(task_command("toggle_window_visibility", {}, std::tuple{},
                              toggle_window_visibility_command));
  rows.push_back(task_command("move_window_position", {},
                              std::tuple{Arg<std::string>{"position"}},
                              move_window_position_command));
  return rows;
}

}  // namespace tavelo::app
