// The generic path of the dispatcher: name matching, argument decoding by notation, where a
// command runs, and concurrency between tasks.
#include "core/dispatch.hpp"
#include "fakes/fake_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace tavelo::app {
namespace {

using testing::FakeHost;

// A row whose result shows what its optional unsigned argument decoded to.
CommandRow probe_row() {
  // The row lists its arguments as JSON keys, in order. The coroutine receives the CommandContext
  // and then those arguments, decoded into the declared types in the same order.
  return task_command(
      "probe", {}, std::tuple{Arg<std::optional<std::uint32_t>>{"limit"}, Arg<std::string>{"name"}},
      [](CommandContext&, std::optional<std::uint32_t> limit,
         std::string name) -> runtime::Task<CommandResult> {
        nlohmann::ordered_json out;
        // An absent or null limit arrives as an empty optional, and is written as JSON null so the
        // answer shows it.
        out["limit"] = limit ? nlohmann::ordered_json(*limit) : nlohmann::ordered_json(nullptr);
        out["name"] = name;
        co_return out;
      });
}

struct DispatchCase {
  const char* args;
  const char* expected;  // the answer's JSON text, or the error text prefixed by "!"
};

class ProbeArguments : public ::testing::TestWithParam<DispatchCase> {};

// The error branch gets a "!" prefix, so one string can be compared against either an answer or an
// error.
TEST_P(ProbeArguments, DecodeByNotation) {
  FakeHost host;
  host.add_window();
  std::vector<CommandRow> table;
  table.push_back(probe_row());
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  auto answer = host.invoke(dispatcher, "probe", GetParam().args);
  std::string got = answer ? *answer : "!" + answer.error();
  EXPECT_EQ(got, GetParam().expected);
}

// A missing optional key and an explicit null both decode to null. 4294967295 is the u32 maximum
// and is accepted, while 4294967296 is one past it. "5" is not converted to a number. Because
// limit is decoded before name, {"limit":-1} reports limit even though name is missing too.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ProbeArguments,
    ::testing::Values(
        DispatchCase{R"({"name":"a"})", R"({"limit":null,"name":"a"})"},
        DispatchCase{R"({"limit":null,"name":"a"})", R"({"limit":null,"name":"a"})"},
        DispatchCase{R"({"limit":0,"name":"a"})", R"({"limit":0,"name":"a"})"},
        DispatchCase{R"({"limit":4294967295,"name":"a"})", R"({"limit":4294967295,"name":"a"})"},
        DispatchCase{R"({"limit":-1,"name":"a"})",
                     "!invalid args `limit` for command `probe`: invalid value: integer `-1`, "
                     "expected u32"},
        DispatchCase{R"({"limit":4294967296,"name":"a"})",
                     "!invalid args `limit` for command `probe`: invalid value: integer "
                     "`4294967296`, expected u32"},
        DispatchCase{R"({"limit":"5","name":"a"})",
                     "!invalid args `limit` for command `probe`: invalid type: string \"5\", "
                     "expected u32"},
        // The first failing argument in the row's order is the one reported.
        DispatchCase{R"({"limit":-1})",
                     "!invalid args `limit` for command `probe`: invalid value: integer `-1`, "
                     "expected u32"},
        DispatchCase{R"({"limit":1})",
                     "!invalid args `name` for command `probe`: command probe missing required "
                     "key name"},
        DispatchCase{R"({"limit":1,"name":null})",
                     "!invalid args `name` for command `probe`: invalid type: null, expected a "
                     "string"},
        DispatchCase{R"({"limit":1,"name":7})",
                     "!invalid args `name` for command `probe`: invalid type: integer `7`, "
                     "expected a string"},
        // No arguments at all: every key is missing.
        DispatchCase{"", "!invalid args `name` for command `probe`: command probe missing "
                         "required key name"}));

// Names are case-sensitive and are neither trimmed nor matched by prefix. Each miss gives "Command
// <name> not found".
TEST(Dispatcher, NamesMatchExactlyAndWhole) {
  FakeHost host;
  std::vector<CommandRow> table;
  table.push_back(probe_row());
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  for (std::string name : {"Probe", "probe ", " probe", "prob", "probe\n", "PROBE"}) {
    auto answer = host.invoke(dispatcher, name, R"({"name":"x"})");
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

TEST(Dispatcher, ArgumentsThatAreNotJsonAreRefused) {
  FakeHost host;
  std::vector<CommandRow> table;
  table.push_back(probe_row());
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  // Text that is not valid JSON is refused before any argument is decoded, so the error names no
  // key.
  auto answer = host.invoke(dispatcher, "probe", R"({"name":)");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid args for command `probe`: ")) << answer.error();
}

TEST(Dispatcher, MainCommandsRunOnTheMainThreadAndTasksDoNot) {
  FakeHost host;
  std::vector<CommandRow> table;
  // A main command is a plain function, while a task command is a coroutine. The answers come back
  // as the JSON text "true" or "false".
  table.push_back(main_command("where_main", [&]() -> CommandResult { return host.on_main_thread(); }));
  table.push_back(task_command("where_task", {}, std::tuple{},
                               [&](CommandContext&) -> runtime::Task<CommandResult> {
                                 co_return host.on_main_thread();
                               }));
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  EXPECT_EQ(host.invoke(dispatcher, "where_main"), "true");
  EXPECT_EQ(host.invoke(dispatcher, "where_task"), "false");
}

TEST(Dispatcher, TwoSlowCommandsRunAtOnce) {
  FakeHost host;
  std::atomic<int> inside{0};
  // Both calls share this counter.
  std::vector<CommandRow> table;
  // Each call waits until the other has started too; run one after the other, the first would
  // give up and fail.
  table.push_back(task_command("slow", {}, std::tuple{},
                               [&](CommandContext&) -> runtime::Task<CommandResult> {
                                 ++inside;
                                 // Each call polls every 5 ms, up to 2000 times (about ten
                                 // seconds), until the counter reaches 2. If the dispatcher ran
                                 // the calls one after the other, the first would see only itself
                                 // and return "ran alone".
                                 for (int i = 0; i < 2000 && inside < 2; ++i)
                                   co_await runtime::sleep(std::chrono::milliseconds(5));
                                 if (inside < 2) co_return std::unexpected("ran alone");
                                 co_return nullptr;
                               }));
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  shell::Answer first, second;
  // Two threads invoke at the same moment; both answers must be JSON null.
  std::thread a([&] { first = host.invoke(dispatcher, "slow"); });
  std::thread b([&] { second = host.invoke(dispatcher, "slow"); });
  a.join();
  b.join();
  EXPECT_EQ(first, "null");
  EXPECT_EQ(second, "null");
}

TEST(Dispatcher, DeclaredSharedObjectMissingIsTheShellsError) {
  struct Missing {};
  FakeHost host;
  std::vector<CommandRow> table;
  bool ran = false;
  // The row declares a shared object of type Missing, but the dispatcher is given an empty
  // SharedObjects. The call must fail before the body runs, so ran stays false.
  table.push_back(task_command(
      "needs", {SharedObjectType{std::type_index(typeid(Missing)), "missing"}}, std::tuple{},
      [&](CommandContext&) -> runtime::Task<CommandResult> {
        ran = true;
        co_return nullptr;
      }));
  Dispatcher dispatcher(host, SharedObjects{}, std::move(table));
  auto answer = host.invoke(dispatcher, "needs");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "shared object `missing` is not available for command `needs`");
  EXPECT_FALSE(ran);
}

TEST(Events, NamesAreCheckedAndPayloadsWrittenAsJson) {
  FakeHost host;
  // The string payload is written as a quoted JSON string with its inner quotes escaped.
  EXPECT_TRUE(emit_event(host, "llm-chunk", "a \"b\""));
  EXPECT_TRUE(emit_event(host, "deep-link://new-url", nlohmann::ordered_json::array({"x"})));
  EXPECT_TRUE(emit_event(host, "llm-done", nullptr));
  // The empty name, a space, a dot and a non-ASCII letter are refused. The accepted names above
  // show that "-", ":" and "/" are allowed.
  for (const char* bad : {"", "has space", "dot.name", "é"}) {
    EXPECT_FALSE(emit_event(host, bad, nullptr)) << bad;
  }
  // Refused events are not recorded, so only the three accepted ones appear, in the order they
  // were emitted.
  std::vector<testing::RecordedEvent> expected{{"llm-chunk", R"("a \"b\"")"},
                                               {"deep-link://new-url", R"(["x"])"},
                                               {"llm-done", "null"}};
  EXPECT_EQ(host.events(), expected);
}

TEST(SharedObjects, OneObjectPerType) {
  SharedObjects objects;
  objects.manage(std::make_shared<int>(1));
  // A second object of a type already managed throws, and the first one stays in place.
  EXPECT_THROW(objects.manage(std::make_shared<int>(2)), std::logic_error);
  EXPECT_EQ(*objects.get<int>(), 1);
  // Asking for a type that was never managed gives null.
  EXPECT_EQ(objects.get<double>(), nullptr);
}

}  // namespace
}  // namespace tavelo::app
