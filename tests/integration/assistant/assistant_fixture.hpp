#pragma once
// The answer assistant's commands as the page calls them (the command harness) against the fake
// backend service and the fake language-model service on 127.0.0.1. Every test ends with the
// check that no secret it used (the sign-in token, the user's key, the placeholder token) reached
// the console.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/fake_backend.hpp"
#include "core/state.hpp"
#include "llm_service/fake_llm_service.hpp"
#include "support/command_harness.hpp"

namespace tavelo::app::assistant_test {

using fakes::FakeBackend;
using fakes::FakeLlmService;
using fakes::Gate;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::RecordedEvent;

// Nothing listens on this port: connections are refused at once (a request without a reply).
inline constexpr std::string_view kRefusedUrl = "http://127.0.0.1:1";

// The fake language-model service, started once per test process before the first test (its
// address is read once per process).
FakeLlmService& llm_service();

// Events as the recording shell holds them: the name and the payload's JSON text.
RecordedEvent chunk_event(std::string_view text);
RecordedEvent error_event(std::string_view text);
extern const RecordedEvent kDoneEvent;

// A streamed reply in HTTP chunks, one per piece, each after a short pause.
Reply streamed(std::vector<std::string> pieces);

class AssistantTest : public ::testing::Test, public testing::CommandHarness {
 protected:
  AssistantTest();
  void TearDown() override;

  FakeBackend backend;
};

}  // namespace tavelo::app::assistant_test
