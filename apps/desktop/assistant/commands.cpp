/*
 * Implements the assistant's commands and lists them in a table for the dispatcher. Questions go
 * either to the backend's chat endpoint or, when direct mode is on in the settings, straight to
 * the language-model service with the key kept in the keychain. Backend answers come either
 * streamed through stream_chat or read whole. Summaries always use the keychain key. The question
 * and screen-assist commands read SharedState and refuse unless the connection is OnlineReady.
 * Every command answers a JSON value or an error string. The key commands store, read, check and
 * delete the key through backend::keychain.
 */
#include "assistant/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/backend.hpp"
#include "assistant/records.hpp"
#include "assistant/sse_stream.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "json/json.hpp"
#include "net/endpoints.hpp"
#include "screen/screen_slot.hpp"
#include "secrets/keychain.hpp"

namespace tavelo::app {

namespace assistant {
namespace {

// The opening of the direct-mode system prompt. system_prompt appends the optional summary and
// transcript sections after it, in that order, and kClosingText last.
constexpr std::string_view kOpeningText =
    "You are a helpful meeting assistant. You help users understand and engage with their "
    "meetings in real-time.\n"
    "\n"
    "Your responses should be:\n"
    "- Concise and actionable\n"
    "- Based on the meeting context provided\n"
    "- Formatted in markdown when appropriate\n"
    "\n";
constexpr std::string_view kSummaryHeading = "## Meeting Summary So Far\n";
// The transcript is inserted as given; nothing in this file limits its length.
constexpr std::string_view kTranscriptHeading = "## Recent Transcript (last 60-120 seconds)\n";
constexpr std::string_view kSectionEnd = "\n\n";
constexpr std::string_view kClosingText =
    "Please answer the user's question based on the meeting context above. If no context is "
    "provided, answer the question generally but mention you don't have meeting context.";

constexpr std::string_view kSummarizerPrompt =
    "You are a meeting summarizer. Create a concise summary (2-4 sentences) of the key points "
    "discussed. Focus on decisions made, action items, and important topics. Do not include "
    "filler words or minor details.";

}  // namespace

bool is_fresh(std::chrono::steady_clock::time_point captured_at,
              std::chrono::steady_clock::time_point now) {
  // The duration is truncated to whole seconds. With kFreshFor of N, a shot N.9 seconds old still
  // counts as fresh. A captured_at later than now gives a negative duration, so it also counts.
  return std::chrono::duration_cast<std::chrono::seconds>(now - captured_at) <= kFreshFor;
}

// Example: with no summary and the transcript "A: hi", the prompt is the opening text, the
// transcript heading, "A: hi", two newlines and the closing sentence. A present but empty string
// still adds its heading.
std::string system_prompt(const std::optional<std::string>& summary,
                          const std::optional<std::string>& transcript) {
  std::string prompt(kOpeningText);
  if (summary) {
    prompt += kSummaryHeading;
    prompt += *summary;
    prompt += kSectionEnd;
  }
  if (transcript) {
    prompt += kTranscriptHeading;
    prompt += *transcript;
    prompt += kSectionEnd;
  }
  prompt += kClosingText;
  return prompt;
}

std::string summary_body(std::string_view transcript) {
  // nlohmann::json keeps its keys sorted, which is the order this body goes out in.
  nlohmann::json system;
  system["role"] = "system";
  system["content"] = kSummarizerPrompt;
  nlohmann::json user;
  user["role"] = "user";
  user["content"] = fmt::format("Summarize this meeting transcript:\n\n{}", transcript);
  nlohmann::json body;
  // The model, token limit and temperature are fixed here; chat_completion sends this body
  // unchanged with the user's key.
  body["model"] = "gpt-4o-mini";
  body["messages"] = nlohmann::json::array({std::move(system), std::move(user)});
  body["max_tokens"] = 500;
  body["temperature"] = 0.3;
  return json::dump(body);
}

bool is_well_formed_key(std::string_view key, std::string_view prefix) {
  // Only the length and the prefix are checked. A key that is exactly a prefix of three or more
  // characters passes. With a shorter prefix, the key still needs three characters in all.
  return key.size() >= 3 && key.starts_with(prefix);
}

}  // namespace assistant

namespace {

using namespace std::chrono_literals;
using runtime::Task;
using OStr = std::optional<std::string>;
using History = std::optional<std::vector<HistoryMessage>>;

constexpr std::string_view kNotOnline = "Cannot ask question: not online and ready";
constexpr std::string_view kNoKey =
    "OpenAI API key not found. Please add your API key in Settings.";
constexpr std::string_view kModel = "gpt-4o-mini";

// The settings when the connection state lets questions through; none otherwise.
Task<std::optional<AppSettings>> settings_if_online(SharedState& shared) {
  // The read guard lives only until the settings are copied out, so callers do not hold the lock
  // across their requests.
  auto state = co_await shared.read();
  if (state->connection_state != ConnectionState::OnlineReady) co_return std::nullopt;
  co_return state->settings;
}

// A reply's whole body as text; a body that breaks off gives the client's text.
Task<std::expected<std::string, std::string>> body_text(net::Response& response) {
  auto text = co_await response.text();
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

// "OpenAI API error {status}: {text}" for a refusal of the language-model service.
Task<std::string> provider_refusal(net::Response& response) {
  // failure_text reads the refused body, so the response cannot be read again afterwards.
  const std::string text = co_await backend::failure_text(response);
  co_return fmt::format("OpenAI API error {}: {}", response.status_line(), text);
}

// ---------------------------------------------------------------------------------------------
// Streamed answers

Task<CommandResult> ask_question_streaming(CommandContext& ctx, std::string query, OStr summary,
                                           OStr transcript, History history) {
  // The query is printed to the console in full.
  diag::outf("[tavelo] ask_question_streaming called with query: {}", query);
  diag::outf("[tavelo] conversation_history: {} messages", history ? history->size() : 0);
  std::string base;
  {
    // The state is read in its own block, so the read lock is released before the token read and
    // the network request.
    auto state = co_await ctx.shared<SharedState>().read();
    diag::outf("[tavelo] connection_state: {}", diagnostic_text(state->connection_state));
    if (state->connection_state != ConnectionState::OnlineReady) {
      co_return std::unexpected(std::string(kNotOnline));
    }
    base = state->settings.backend_url;
  }
  // Whatever read_token_or_placeholder yields is sent as the bearer token; there is no failure
  // path for a missing token here.
  const std::string token = co_await backend::read_token_or_placeholder();

  // The line names a request that is about to go out: a client that cannot be made prints none.
  auto client = net::Client::create();
  if (!client) co_return std::unexpected(std::move(client.error().message));
  streaming::ChatRequest body{std::move(query), std::move(summary), std::move(transcript),
                              std::move(history)};
  const std::string url = backend::join(base, "/api/llm/chat");
  diag::outf("[tavelo] Calling backend: {}", url);
  auto request = net::Request::post(url)
                     .bearer(token)
                     .json(json::dump(json::to_json(body)))
                     .timeout_after(120s);
  // The command's result is whatever stream_chat returns for this request.
  co_return co_await sse::stream_chat(ctx.host(), std::move(*client), std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Screen assist

// The Base64 text of the newest kept screenshot while it is fresh, otherwise of a new one (which
// the capture keeps as its newest). Holds the slot's read lock across a new capture, so that the
// slot cannot change under it.
Task<std::expected<std::string, std::string>> screen_image(ScreenCaptureSlot& slot_lock) {
  auto slot = co_await slot_lock.read();
  if (!slot->has_value()) co_return std::unexpected(std::string("Screen capture not initialized"));
  const audio::ScreenCapture& capture = **slot;
  auto newest = co_await capture.latest();
  // A kept shot is reused only while is_fresh holds against now; a stale one leads to a new
  // capture.
  if (newest && assistant::is_fresh(newest->captured_at, std::chrono::steady_clock::now())) {
    co_return std::move(newest->base64);
  }
  auto shot = co_await capture.capture_now();
  if (!shot) {
    co_return std::unexpected(fmt::format("Failed to capture screen: {}", shot.error().display()));
  }
  co_return std::move(shot->base64);
}

Task<CommandResult> trigger_screen_assist(CommandContext& ctx, History history) {
  diag::out("[tavelo] trigger_screen_assist called");
  diag::outf("[tavelo] conversation_history: {} messages", history ? history->size() : 0);
  // Only the settings are copied out, and the state lock is released before the screenshot is
  // taken.
  auto settings = co_await settings_if_online(ctx.shared<SharedState>());
  if (!settings) {
    co_return std::unexpected(std::string("Cannot use screen assist: not online and ready"));
  }
  // A screenshot failure ends the command before any token read or request.
  auto image = co_await screen_image(ctx.shared<ScreenCaptureSlot>());
  if (!image) co_return std::unexpected(std::move(image.error()));
  diag::outf("[tavelo] Got screenshot, {} chars base64", image->size());

  const std::string token = co_await backend::read_token_or_placeholder();
  auto client = net::Client::create();
  if (!client) co_return std::unexpected(std::move(client.error().message));
  // The query text is the fixed kScreenAssistQuery; only the image and the history come from this
  // call.
  screen_assist::ChatRequest body{
      std::string(assistant::kScreenAssistQuery), {std::move(*image)}, std::move(history)};
  const std::string url = backend::join(settings->backend_url, "/api/llm/chat");
  diag::outf("[tavelo] Calling backend with screen image: {}", url);
  auto request = net::Request::post(url)
                     .bearer(token)
                     .json(json::dump(json::to_json(body)))
                     .timeout_after(120s);
  co_return co_await sse::stream_chat(ctx.host(), std::move(*client), std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Whole answers and summaries

Task<CommandResult> ask_in_backend_mode(const AppSettings& settings, const std::string& auth_token,
                                        const whole::ChatRequest& body) {
  // Backend mode: one whole answer, with a 60-second limit.
  auto request = net::Request::post(backend::join(settings.backend_url, "/api/llm/chat"))
                     .bearer(auth_token)
                     .json(json::dump(json::to_json(body)))
                     .timeout_after(60s);
  auto response = co_await backend::send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  // Any non-success status is reported with this fixed sentence, and the body is not read.
  if (!response->success()) co_return std::unexpected(std::string("Failed to get LLM response"));
  auto text = co_await body_text(*response);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // join_answer collects the Content pieces from the body text into a single answer string.
  co_return json::to_json(AnswerResponse{sse::join_answer(*text, sse::Pieces::Content)});
}

// One request to the language-model service with the user's own key: the reply body as text, or
// the sentence for no reply, a refusal or a body that breaks off.
Task<std::expected<std::string, std::string>> chat_completion(const std::string& key,
                                                              std::string body,
                                                              std::chrono::seconds timeout) {
  // The address is always net::llm_url, never the backend's, and the key goes out as the bearer
  // token.
  auto request = net::Request::post(backend::join(net::llm_url(), "/v1/chat/completions"))
                     .bearer(key)
                     .json(std::move(body))
                     .timeout_after(timeout);
  auto response = co_await backend::send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  if (!response->success()) {
    std::string refusal = co_await provider_refusal(*response);
    co_return std::unexpected(std::move(refusal));
  }
  co_return co_await body_text(*response);
}

Task<CommandResult> ask_in_direct_mode(const std::string& query, const OStr& summary,
                                       const OStr& transcript) {
  // Any keychain failure, not only a missing key, gives kNoKey.
  auto key =
      co_await backend::keychain([&] { return storage::KeychainManager().get_openai_api_key(); });
  if (!key) co_return std::unexpected(std::string(kNoKey));

  OpenAIRequest body{std::string(kModel),
                     {OpenAIMessage{"system", assistant::system_prompt(summary, transcript)},
                      OpenAIMessage{"user", query}},
                     true,
                     2048};
  auto text = co_await chat_completion(*key, json::dump(json::to_json(body)), 60s);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // join_answer builds the answer from the first choice's delta pieces in the reply text.
  co_return json::to_json(AnswerResponse{sse::join_answer(*text, sse::Pieces::FirstChoiceDelta)});
}

Task<CommandResult> ask_question(CommandContext& ctx, std::string auth_token, std::string query,
                                 OStr summary, OStr transcript) {
  auto settings = co_await settings_if_online(ctx.shared<SharedState>());
  if (!settings) co_return std::unexpected(std::string(kNotOnline));
  // dev_direct_openai picks the path. When it is off, the caller's auth token goes to the backend.
  // When it is on, that token is unused and the keychain key is sent instead.
  if (!settings->dev_direct_openai) {
    whole::ChatRequest body{std::move(query), std::move(summary), std::move(transcript)};
    co_return co_await ask_in_backend_mode(*settings, auth_token, body);
  }
  co_return co_await ask_in_direct_mode(query, summary, transcript);
}

// choices[0].message.content; any step missing, or not a string, gives an empty summary. A key
// on that way given twice is a decoding failure.
std::expected<std::string, net::HttpError> summary_of(const json::Value& reply) {
  // unique_member gives an error for a duplicated key and a null pointer for an absent one.
  // Example: {"choices":[]} and {"choices":[{"message":{"content":5}}]} both give an empty
  // summary.
  auto choices = net::unique_member(reply, "choices");
  if (!choices) return std::unexpected(std::move(choices.error()));
  if (*choices == nullptr || !(*choices)->is_array() || (*choices)->array().empty()) return "";
  auto message = net::unique_member((*choices)->array().front(), "message");
  if (!message) return std::unexpected(std::move(message.error()));
  if (*message == nullptr) return "";
  auto content = net::unique_member(**message, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  if (*content == nullptr || !(*content)->is_string()) return "";
  return (*content)->as_string();
}

// Needs no shared state and no online check; only the keychain key and the transcript are used.
Task<CommandResult> generate_summary(CommandContext&, std::string transcript) {
  auto key =
      co_await backend::keychain([&] { return storage::KeychainManager().get_openai_api_key(); });
  if (!key) co_return std::unexpected(std::string(kNoKey));

  auto text = co_await chat_completion(*key, assistant::summary_body(transcript), 30s);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The whole reply is parsed as one JSON document, and a parse error becomes the decoding error's
  // message.
  auto value = json::parse(*text);
  if (!value) co_return std::unexpected(net::decoding_error(value.error().message).message);

  auto summary = summary_of(*value);
  if (!summary) co_return std::unexpected(std::move(summary.error().message));
  co_return json::to_json(SummaryResponse{std::move(*summary)});
}

// ---------------------------------------------------------------------------------------------
// Reply suggestions

Task<CommandResult> get_conversation_suggestions(CommandContext& ctx, std::string auth_token,
                                                 std::string transcript, OStr context) {
  // Only the base URL is taken from the state; there is no OnlineReady check on this path.
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  nlohmann::json body;  // sorted keys: `context` before `transcript`
  // An absent context is sent as an explicit null, not left out.
  body["context"] = context ? nlohmann::json(*context) : nlohmann::json(nullptr);
  body["transcript"] = transcript;
  // No time-out: the request waits for as long as the connection stays open.
  auto request = net::Request::post(backend::join(base, "/api/llm/suggest"))
                     .bearer(auth_token)
                     .json(json::dump(body));
  auto response = co_await backend::send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    co_return std::unexpected(fmt::format("Failed to get suggestions: {}", text));
  }
  auto text = co_await body_text(*response);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) co_return std::unexpected(net::decoding_error(value.error().message).message);

  // A duplicated suggestions key fails. A missing one, or one that is not an array, gives an empty
  // list. Items that are not strings are dropped: ["a", 1, "b"] answers ["a","b"].
  auto list = net::unique_member(*value, "suggestions");
  if (!list) co_return std::unexpected(std::move(list.error().message));
  auto suggestions = nlohmann::ordered_json::array();
  if (*list != nullptr && (*list)->is_array()) {
    for (const auto& item : (*list)->array())
      if (item.is_string()) suggestions.push_back(item.as_string());
  }
  co_return suggestions;
}

// ---------------------------------------------------------------------------------------------
// The user's language-model key. No line of these commands ever shows the key.

Task<CommandResult> save_api_key(CommandContext&, std::string key) {
  const std::string prefix = net::key_prefix();
  // The key is checked only for form here; validate_api_key is the command that asks the service.
  if (!assistant::is_well_formed_key(key, prefix)) {
    co_return std::unexpected(
        fmt::format("Invalid API key format. OpenAI keys should start with '{}'.", prefix));
  }
  if (auto stored = co_await backend::keychain(
          [&] { return storage::KeychainManager().set_openai_api_key(key); });
      !stored) {
    co_return std::unexpected(storage::display(stored.error()));
  }
  co_return nullptr;
}

Task<CommandResult> validate_api_key(CommandContext&, std::string key) {
  // A malformed key answers false without any request. A network failure is an error. Any reply
  // answers whether its status was a success, so 401 gives false.
  if (!assistant::is_well_formed_key(key, net::key_prefix())) co_return false;
  auto request =
      net::Request::get(backend::join(net::llm_url(), "/v1/models")).bearer(key).timeout_after(10s);
  auto response = co_await backend::send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  // Only the status tells; the list of models is not read.
  co_return response->success();
}

Task<CommandResult> get_api_key(CommandContext&) {
  auto key =
      co_await backend::keychain([&] { return storage::KeychainManager().get_openai_api_key(); });
  if (key) co_return std::move(*key);
  // A missing key answers null rather than an error; other storage errors come back as their
  // display text.
  if (key.error().kind() == storage::StorageError::Kind::NotFound) co_return nullptr;
  co_return std::unexpected(storage::display(key.error()));
}

Task<CommandResult> has_api_key(CommandContext&) {
  // The keychain's answer, or its error, is passed through as the command's result.
  co_return co_await backend::keychain(
      [&] { return storage::KeychainManager().has_openai_api_key(); });
}

Task<CommandResult> delete_api_key(CommandContext&) {
  // Any storage failure, whatever its kind, is returned as its display text.
  if (auto deleted = co_await backend::keychain(
          [&] { return storage::KeychainManager().delete_openai_api_key(); });
      !deleted) {
    co_return std::unexpected(storage::display(deleted.error()));
  }
  co_return nullptr;
}

}  // namespace

// Each row gives the command name, the shared objects it declares, its named arguments in the
// order passed to the function, and the function. Rows with {} declare no shared object.
std::vector<CommandRow> assistant_commands() {
  std::vector<CommandRow> rows;
  auto state = [] { return uses<SharedState>(); };
  rows.push_back(task_command("ask_question", state(),
                              std::tuple{Arg<std::string>{"authToken"}, Arg<std::string>{"query"},
                                         Arg<OStr>{"summary"}, Arg<OStr>{"transcript"}},
                              ask_question));
  rows.push_back(
      task_command("ask_question_streaming", state(),
                   std::tuple{Arg<std::string>{"query"}, Arg<OStr>{"summary"},
                              Arg<OStr>{"transcript"}, Arg<History>{"conversationHistory"}},
                   ask_question_streaming));
  // Declares both the state and the screen slot, as trigger_screen_assist reads both.
  rows.push_back(task_command("trigger_screen_assist", uses<SharedState, ScreenCaptureSlot>(),
                              std::tuple{Arg<History>{"conversationHistory"}},
                              trigger_screen_assist));
  // generate_summary declares nothing, which matches its unnamed CommandContext parameter.
  rows.push_back(task_command("generate_summary", {}, std::tuple{Arg<std::string>{"transcript"}},
                              generate_summary));
  rows.push_back(task_command("get_conversation_suggestions", state(),
                              std::tuple{Arg<std::string>{"authToken"},
                                         Arg<std::string>{"transcript"}, Arg<OStr>{"context"}},
                              get_conversation_suggestions));
  rows.push_back(
      task_command("save_api_key", {}, std::tuple{Arg<std::string>{"key"}}, save_api_key));
  rows.push_back(
      task_command("validate_api_key", {}, std::tuple{Arg<std::string>{"key"}}, validate_api_key));
  rows.push_back(task_command("get_api_key", {}, std::tuple{}, get_api_key));
  rows.push_back(task_command("has_api_key", {}, std::tuple{}, has_api_key));
  rows.push_back(task_command("delete_api_key", {}, std::tuple{}, delete_api_key));
  return rows;
}

}  // namespace tavelo::app
