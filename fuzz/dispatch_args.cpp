// The page's command arguments through the dispatcher: the real command table's names and
// argument decoding, with every body replaced by one that answers the decoded arguments written
// again, so that nothing reaches the network, the keychain or a device.
//
// Input: the first byte picks a row (its value modulo the number of rows) and the rest is the
// arguments text; a first byte of 0xFF instead makes the text up to the first line feed the
// command name and the rest the arguments.
//
// Properties:
//  - every handled call is answered exactly once; a name is handled exactly when a row has it;
//  - arguments that are not JSON fail with "invalid args for command `{name}`: " and the reader's
//    message;
//  - a failure names the command and one key; "missing required key" only for a key that the
//    arguments object does not hold, any other reason only for one it holds;
//  - a success is an object whose every key takes its value from the key's last occurrence:
//    null when it was absent or null, the same string, boolean or integer when it was one;
//  - the answer given back as the arguments gives the same answer again.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "check.hpp"
#include "core/dispatch.hpp"
#include "json/json.hpp"

namespace {

using namespace tavelo;

class QuietHost : public shell::Host {
 public:
  void post_to_main(std::function<void()> work) override { work(); }
  shell::Result<void> emit(shell::Event) override { return {}; }
  std::shared_ptr<shell::Window> find_window(std::string_view) override { return nullptr; }
};

struct Bench {
  boost::asio::io_context io;
  QuietHost host;
  std::vector<std::string> names;
  std::unique_ptr<app::Dispatcher> dispatcher;

  Bench() {
    std::vector<app::CommandRow> rows;
    for (auto& real : app::command_table()) {
      app::CommandRow row;
      row.name = real.name;
      row.runs = real.runs;
      if (real.runs == app::Runs::Main) {
        row.main = [] { return app::CommandResult(nullptr); };
      } else {
        row.task = [read = real.read_args](app::CommandContext&, const json::Value& args)
            -> runtime::Task<app::CommandResult> { co_return read(args); };
        row.read_args = real.read_args;
      }
      names.emplace_back(row.name);
      rows.push_back(std::move(row));
    }
    dispatcher = std::make_unique<app::Dispatcher>(host, app::SharedObjects{}, std::move(rows),
                                                   io.get_executor());
  }

  // Dispatches one call and runs its task to the end: whether it was handled, and its answers.
  std::pair<bool, std::vector<shell::Answer>> call(const std::string& name,
                                                   const std::string& args) {
    auto answers = std::make_shared<std::vector<shell::Answer>>();
    shell::Call c{name, args, nullptr,
                  [answers](shell::Answer answer) { answers->push_back(std::move(answer)); }};
    const bool handled = dispatcher->dispatch_command(std::move(c));
    io.restart();
    io.run();
    return {handled, *answers};
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The last member of that key, as the dispatcher reads a repeated key.
const json::Value* last_member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : args.object())
    if (k == key) found = &v;
  return found;
}

bool is_scalar(const json::Value& v) {
  return v.is_string() || v.is_bool() || v.is_int() || v.is_uint();
}

void check_failure(const std::string& name, const std::string& error,
                   const std::optional<json::Value>& args) {
  const std::string prefix = "invalid args `";
  FUZZ_CHECK(error.starts_with(prefix), error);
  const std::size_t key_end = error.find('`', prefix.size());
  FUZZ_CHECK(key_end != std::string::npos, error);
  const std::string key = error.substr(prefix.size(), key_end - prefix.size());
  const std::string middle = "` for command `" + name + "`: ";
  FUZZ_CHECK(error.compare(key_end, middle.size(), middle) == 0, error);
  const std::string reason = error.substr(key_end + middle.size());
  const json::Value* given = args ? last_member(*args, key) : nullptr;
  if (reason == "command " + name + " missing required key " + key) {
    FUZZ_CHECK(given == nullptr, error);
  } else {
    FUZZ_CHECK(given != nullptr, error);
    FUZZ_CHECK(reason.starts_with("invalid type: ") || reason.starts_with("invalid value: ") ||
                   reason.starts_with("missing field `") ||
                   reason.starts_with("duplicate field `") || reason.starts_with("invalid length "),
               error);
  }
}

void check_success(const std::string& answer, const std::optional<json::Value>& args) {
  auto parsed = json::parse(answer);
  FUZZ_CHECK(parsed.has_value(), answer);
  FUZZ_CHECK(parsed->is_object(), answer);
  for (const auto& [key, value] : parsed->object()) {
    FUZZ_CHECK(last_member(*parsed, key) == &value, "a key answered twice: " + answer);
    const json::Value* given = args ? last_member(*args, key) : nullptr;
    if (given == nullptr || given->is_null()) {
      FUZZ_CHECK(value.is_null(), key + " in " + answer);
    } else if (is_scalar(*given)) {
      FUZZ_CHECK(json::to_ordered_json(value) == json::to_ordered_json(*given),
                 key + " in " + answer);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bench& b = bench();
  const std::string_view input = tavelo::fuzz::text_of(data + 1, size - 1);
  std::string name;
  std::string args;
  if (data[0] == 0xFF) {
    const std::size_t lf = input.find('\n');
    name = std::string(input.substr(0, lf));
    args = lf == std::string_view::npos ? std::string() : std::string(input.substr(lf + 1));
  } else {
    name = b.names[data[0] % b.names.size()];
    args = std::string(input);
  }

  const bool known = std::find(b.names.begin(), b.names.end(), name) != b.names.end();
  auto [handled, answers] = b.call(name, args);
  FUZZ_CHECK(handled == known, name);
  if (!handled) {
    FUZZ_CHECK(answers.empty(), name);
    return 0;
  }
  FUZZ_CHECK(answers.size() == 1, name);
  const shell::Answer& answer = answers.front();

  // The two commands of the main thread take no arguments and never read them.
  if (name == "check_token_needs_refresh" || name == "get_token_expiry") {
    FUZZ_CHECK(answer == shell::Answer("null"), name);
    return 0;
  }

  std::optional<json::Value> parsed_args;
  if (args.empty()) {
    parsed_args = json::Value::make_object();
  } else if (auto parsed = json::parse(args)) {
    parsed_args = std::move(*parsed);
  } else {
    FUZZ_CHECK(!answer, name);
    FUZZ_CHECK(
        answer.error() == "invalid args for command `" + name + "`: " + parsed.error().message,
        answer.error());
    return 0;
  }

  if (!answer) {
    check_failure(name, answer.error(), parsed_args);
    return 0;
  }
  check_success(*answer, parsed_args);
  auto again = b.call(name, *answer);
  FUZZ_CHECK(again.second.size() == 1 && again.second.front() == answer,
             "not a fixpoint: " + *answer);
  return 0;
}
