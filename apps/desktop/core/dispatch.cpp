/*
 * Routes each page call to the row of the command table whose name equals the call's name. Rows
 * that run on the main thread are answered at once, on the calling thread. Every other row is
 * spawned as a task on the executor. That task checks the row's declared shared objects, parses
 * the argument text, awaits the body and answers through the call. The helpers beside it build
 * argument error sentences, emit events and wait for room in the event queue.
 */
#include "core/dispatch.hpp"

#include <algorithm>

#include "diag/console.hpp"
#include "shell/event.hpp"

namespace tavelo::app {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

shell::Result<void> emit_event(shell::Host& host, std::string_view event,
                               const nlohmann::ordered_json& payload) {
  auto made = shell::make_event(event, payload);
  if (!made) return std::unexpected(std::move(made.error()));
  return host.emit(std::move(*made));
}

// Returns at once while the host has room. Otherwise the task suspends, and the host's callback
// resumes it through the waker, which is held by a shared handle inside the callback.
runtime::Task<void> room_for_events(shell::Host& host) {
  if (host.has_room_for_events()) co_return;
  co_await runtime::suspend_until([&](runtime::Waker& waker) {
    auto wake = std::make_shared<runtime::Waker>(std::move(waker));
    host.when_room_for_events([wake] { (*wake)(); });
  });
}

namespace {

shell::Answer to_answer(const CommandResult& result) {
  if (result) return json::dump(*result);
  return std::unexpected(result.error());
}

}  // namespace

Dispatcher::Dispatcher(shell::Host& host, SharedObjects objects, std::vector<CommandRow> table,
                       runtime::Executor executor)
    : host_(host),
      objects_(std::move(objects)),
      table_(std::move(table)),
      executor_(std::move(executor)) {}

const CommandRow* Dispatcher::find(std::string_view name) const {
  // A linear scan by exact name: when two rows share a name, the first one wins.
  auto it = std::find_if(table_.begin(), table_.end(),
                         [&](const CommandRow& row) { return row.name == name; });
  return it == table_.end() ? nullptr : &*it;
}

bool Dispatcher::dispatch_command(shell::Call call) {
  const CommandRow* row = find(call.name);
  if (row == nullptr) return false;

  if (row->runs == Runs::Main) {
    call.respond(to_answer(row->main()));
    return true;
  }

  // Everything else runs as its own task; the dispatcher returns at once and keeps no handle.
  runtime::spawn(executor_, [this, row, call = std::move(call)]() mutable -> runtime::Task<void> {
    // CommandContext::shared dereferences without a check, so the first missing declared type is
    // answered with an error before any argument is read.
    for (const auto& declared : row->shared) {
      if (!objects_.has(declared.type)) {
        call.respond(
            std::unexpected(fmt::format("shared object `{}` is not available for command `{}`",
                                        declared.parameter, row->name)));
        co_return;
      }
    }
    // Empty argument text decodes like `{}`: optional keys become none, and required keys fail as
    // missing.
    auto args = json::Value::make_object();  // no arguments: an empty object
    if (!call.args_json.empty()) {
      auto parsed = json::parse(call.args_json);
      if (!parsed) {
        call.respond(std::unexpected(
            fmt::format("invalid args for command `{}`: {}", row->name, parsed.error().message)));
        co_return;
      }
      args = std::move(*parsed);
    }
    CommandContext ctx(host_, objects_, call.window);
    CommandResult result = co_await row->task(ctx, args);
    call.respond(to_answer(result));
  });
  return true;
}

}  // namespace tavelo::app
