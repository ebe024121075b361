#pragma once
// The account and session commands as the page calls them (the command harness) against the
// fake backend service on 127.0.0.1. Every test ends with the check that no secret it used
// reached the console.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/fake_backend.hpp"
#include "core/state.hpp"
#include "support/command_harness.hpp"

namespace tavelo::app::account_test {

using fakes::FakeBackend;
using fakes::RecordedRequest;
using fakes::Reply;

// Nothing listens on this port: connections are refused at once (a request without a reply).
inline constexpr std::string_view kRefusedUrl = "http://127.0.0.1:1";

// The fake language-model service, started once per test process before the first test (the
// endpoint is read once per process).
FakeBackend& llm_service();

// Unpadded URL-safe Base64 (the tests' own encoder).
std::string base64url(std::string_view bytes);

// A three-part token with this payload JSON; `tag` makes its signature unique.
std::string token_with_payload(std::string_view payload_json, std::string_view tag = "t");
// A token that expires `seconds_from_now` seconds from now.
std::string token_expiring_in(std::int64_t seconds_from_now, std::string_view tag = "t");

// A session reply with the three required keys.
std::string session_json(std::string_view id, std::string_view extra = "");

class AccountTest : public ::testing::Test, public testing::CommandHarness {
 protected:
  AccountTest();
  void TearDown() override;

  void cache_user(std::optional<AuthUser> user);
  std::optional<AuthUser> cached_user();

  FakeBackend backend;
};

AuthUser sample_user(std::string id = "u-1");

namespace {

// Test cases print as their name (or what identifies them) in test names and messages, rather
// than as raw bytes.
template <class T>
requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }
template <class T>
requires(
    requires(const T& c) { c.status; } &&
    !requires(const T& c) { c.name; }) void PrintTo(const T& c, std::ostream* os) {
  *os << c.status;
}
template <class T>
requires(
    requires(const T& c) { c.command; } &&
    !requires(const T& c) { c.name; }) void PrintTo(const T& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

}  // namespace

}  // namespace tavelo::app::account_test
