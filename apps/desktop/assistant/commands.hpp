#pragma once
// The commands of the answer assistant: streamed answers, screen assist, whole answers with the
// direct language-model mode, meeting summaries, reply suggestions, and the user's own
// language-model key.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"

namespace tavelo::app {

std::vector<CommandRow> assistant_commands();

namespace assistant {

// The request text of screen assist.
inline constexpr std::string_view kScreenAssistQuery =
    "Analyze my screen and help me. If there's a problem, solve it. If there's code, explain or "
    "improve it. If there's a question, answer it. Be specific and actionable.";

// A kept screenshot is reused while its age in whole seconds is at most this.
inline constexpr std::chrono::seconds kFreshFor{4};

// Whether a screenshot that began at `captured_at` may still be sent at `now`.
bool is_fresh(std::chrono::steady_clock::time_point captured_at,
              std::chrono::steady_clock::time_point now);

// The system prompt of the direct mode: the opening text, the summary section and the transcript
// section for those that are present (an empty text is present), and the closing text.
std::string system_prompt(const std::optional<std::string>& summary,
                          const std::optional<std::string>& transcript);

// The summary request's body, keys in ascending byte order.
std::string summary_body(std::string_view transcript);

// Whether a language-model key has the provider's form: at least three characters, starting with
// `prefix` byte for byte.
bool is_well_formed_key(std::string_view key, std::string_view prefix);

}  // namespace assistant

}  // namespace tavelo::app
