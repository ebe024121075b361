#pragma once
// The dispatcher of the page's commands. The shell calls `dispatch_command` on the main thread for
// every system command that the page invokes; each command is one row of the command table, with
// its name, where it runs, its page arguments and the shared objects its body uses. Arguments are
// decoded by one generic path from the row's declaration.

#include <fmt/format.h>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/shared_objects.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/suspend.hpp"
#include "shell/host.hpp"

namespace tavelo::app {

// A command's answer: its result as JSON, or an error sentence.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Everything a command body can reach besides its page arguments.
class CommandContext {
 public:
  CommandContext(shell::Host& host, const SharedObjects& objects,
                 std::shared_ptr<shell::Window> window)
      : host_(host), objects_(objects), window_(std::move(window)) {}

  shell::Host& host() const { return host_; }
  // The calling window (null when the shell gave none).
  const std::shared_ptr<shell::Window>& window() const { return window_; }
  // A shared object that the row declared; its presence is checked before the body runs.
  template <typename T>
  T& shared() const {
    return *objects_.get<T>();
  }
  // The same object with shared ownership, for a background task that outlives the command.
  template <typename T>
  std::shared_ptr<T> shared_handle() const {
    return objects_.get<T>();
  }

 private:
  shell::Host& host_;
  const SharedObjects& objects_;
  std::shared_ptr<shell::Window> window_;
};

enum class Runs { Main, Task };

// One page argument: its key and the type it decodes to (the notation of the command table).
template <typename T>
struct Arg {
  std::string_view key;
};

using TaskBody = std::function<runtime::Task<CommandResult>(CommandContext&, const json::Value&)>;
using MainBody = std::function<CommandResult()>;
// Decodes the page arguments exactly as the task does, without running the body: an object of
// the row's keys in order, each with its decoded value written again (none as null), or the
// argument error. Lets tests and fuzz targets check the decoding of the real rows.
using ArgsReader = std::function<CommandResult(const json::Value&)>;

struct CommandRow {
  std::string_view name;
  Runs runs = Runs::Task;
  std::vector<SharedObjectType> shared;  // what the body declares, in its order
  TaskBody task;                         // Runs::Task: decodes the arguments, then runs the body
  MainBody main;                         // Runs::Main: no arguments, no shared objects
  ArgsReader read_args;                  // Runs::Task: the task's decoding alone
};

// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

namespace detail {

// Decodes one page argument: absent keys and null are "none" for optional types; a missing
// required key is refused with the shell's reason; otherwise the JSON reader's message.
template <typename T>
std::expected<T, std::string> decode_arg(const json::Value& args, std::string_view command,
                                         std::string_view key) {
  // The arguments arrive as a map: a key given twice keeps its last value.
  const json::Value* value = args.find_last(key);
  if (value == nullptr) {
    if constexpr (json::detail::is_optional<T>::value) {
      return T{};
    } else {
      return std::unexpected(invalid_args(
          command, key, fmt::format("command {} missing required key {}", command, key)));
    }
  }
  auto decoded = json::decode<T>(*value);
  if (!decoded) return std::unexpected(invalid_args(command, key, decoded.error().message));
  return std::move(*decoded);
}

template <typename Tuple, std::size_t... I, typename... A>
std::optional<std::string> decode_args(Tuple& out, const json::Value& args,
                                       std::string_view command, const std::tuple<Arg<A>...>& keys,
                                       std::index_sequence<I...>) {
  std::optional<std::string> failure;
  // In the row's order; stop at the first argument that cannot be decoded.
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (failure) return;
    using T = std::tuple_element_t<J, Tuple>;
    auto decoded = decode_arg<T>(args, command, std::get<J>(keys).key);
    if (!decoded) {
      failure = std::move(decoded.error());
    } else {
      std::get<J>(out) = std::move(*decoded);
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // commands without arguments
  return failure;
}

}  // namespace detail

// A command that runs as a task: `body(ctx, args...)` returns Task<CommandResult>. Arguments are
// decoded in the order given, from the keys given, to the types of the Arg<> declarations. The
// body takes its arguments by value (it is a coroutine: references would dangle).
template <typename... A, typename Body>
CommandRow task_command(std::string_view name, std::vector<SharedObjectType> shared,
                        std::tuple<Arg<A>...> args, Body body) {
  CommandRow row;
  row.name = name;
  row.runs = Runs::Task;
  row.shared = std::move(shared);
  row.task = [name, args, body = std::move(body)](
                 CommandContext& ctx,
                 const json::Value& page_args) -> runtime::Task<CommandResult> {
    std::tuple<A...> decoded{};
    if (auto failure =
            detail::decode_args(decoded, page_args, name, args, std::index_sequence_for<A...>{})) {
      co_return std::unexpected(std::move(*failure));
    }
    co_return co_await std::apply([&](auto&... values) { return body(ctx, std::move(values)...); },
                                  decoded);
  };
  row.read_args = [name, args](const json::Value& page_args) -> CommandResult {
    std::tuple<A...> decoded{};
    if (auto failure =
            detail::decode_args(decoded, page_args, name, args, std::index_sequence_for<A...>{})) {
      return std::unexpected(std::move(*failure));
    }
    auto out = nlohmann::ordered_json::object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out[std::string(std::get<I>(args).key)] = json::to_json(std::get<I>(decoded))), ...);
    }
    (std::index_sequence_for<A...>{});
    return out;
  };
  return row;
}

// A command without arguments or shared objects that runs at once on the main thread.
inline CommandRow main_command(std::string_view name, MainBody body) {
  CommandRow row;
  row.name = name;
  row.runs = Runs::Main;
  row.main = std::move(body);
  return row;
}

// Sends a named event with a JSON payload to every listener.
shell::Result<void> emit_event(shell::Host& host, std::string_view event,
                               const nlohmann::ordered_json& payload);

// Waits until the events waiting for the main thread leave room for more (at once when they
// do). A task that relays outside input to the page awaits it before it reads on.
runtime::Task<void> room_for_events(shell::Host& host);

// Runs `work` on the main thread and resumes the calling task with its result.
template <typename F>
runtime::Task<std::invoke_result_t<F&>> on_main(shell::Host& host, F work) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>>();
  co_await runtime::suspend_until([&](runtime::Waker& waker) {
    auto wake = std::make_shared<runtime::Waker>(std::move(waker));
    host.post_to_main([result, wake, work = std::move(work)]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        result->emplace(true);
      } else {
        result->emplace(work());
      }
      (*wake)();
    });
  });
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

class Dispatcher {
 public:
  Dispatcher(shell::Host& host, SharedObjects objects, std::vector<CommandRow> table,
             runtime::Executor executor = runtime::global().executor());

  // Handles one call from the page (main thread). Returns false when the name matches no row
  // exactly; the call is then not answered here.
  bool dispatch_command(shell::Call call);

  shell::CommandHandler handler() {
    return [this](shell::Call call) { return dispatch_command(std::move(call)); };
  }

  const SharedObjects& objects() const { return objects_; }

 private:
  const CommandRow* find(std::string_view name) const;

  shell::Host& host_;
  SharedObjects objects_;
  std::vector<CommandRow> table_;
  runtime::Executor executor_;
};

}  // namespace tavelo::app
