// Each account and session command's request carries its own total time-out, and its deadline
// is fixed when the request is made. Read from the request itself, so no test waits them out.
#include <gmock/gmock.h>

#include <chrono>
#include <functional>

#include "account_fixture.hpp"
#include "backend/sent_requests.hpp"

namespace tavelo::app::account_test {
namespace {

using namespace std::chrono_literals;

struct TimeOutCase {
  const char* name;
  const char* args;
  const char* path;
  std::optional<std::chrono::seconds> timeout;
  std::function<void(AccountTest&)> setup = {};
};

class TimeOuts : public AccountTest, public ::testing::WithParamInterface<TimeOutCase> {
 public:
  using AccountTest::cache_user;
  using AccountTest::set_backend_url;
  using AccountTest::set_developer_mode;
  using AccountTest::store_token;
};

TEST_P(TimeOuts, TheRequestCarriesTheCommandsTimeOut) {
  const auto& c = GetParam();
  fakes::SentRequests sent;
  if (c.setup) c.setup(*this);
  (void)call(c.name, c.args);  // the reply does not matter here
  fakes::expect_time_out(sent, c.path, c.timeout);
}

void with_token(AccountTest& t) { static_cast<TimeOuts&>(t).store_token(token_expiring_in(3600)); }
void with_expiring_token(AccountTest& t) {
  static_cast<TimeOuts&>(t).store_token(token_expiring_in(60));
}

INSTANTIATE_TEST_SUITE_P(
    Account, TimeOuts,
    ::testing::Values(
        TimeOutCase{"check_connectivity", "{}", "/api/health", 5s},
        TimeOutCase{"check_connectivity", "{}", "/v1/models", 5s,
                    [](AccountTest& t) {
                      auto& s = static_cast<TimeOuts&>(t);
                      s.set_developer_mode(true);
                      s.set_backend_url(std::string(kRefusedUrl));
                    }},
        TimeOutCase{"get_google_auth_url", "{}", "/api/auth/google", 10s},
        TimeOutCase{"google_auth_callback", R"({"code":"c-1"})", "/api/auth/google/callback", 30s},
        TimeOutCase{"refresh_auth_token", "{}", "/api/auth/refresh", 30s, with_token},
        TimeOutCase{"ensure_valid_token", "{}", "/api/auth/refresh", 30s, with_expiring_token},
        TimeOutCase{"get_current_user", "{}", "/api/auth/me", 10s, with_token},
        TimeOutCase{"sign_out", "{}", "/api/auth/logout", 5s, with_token},
        TimeOutCase{"create_backend_session", "{}", "/api/sessions", 10s},
        TimeOutCase{"update_backend_session", R"({"sessionId":"s-1"})", "/api/sessions/s-1", 10s},
        TimeOutCase{"end_backend_session", R"({"sessionId":"s-1"})", "/api/sessions/s-1", 10s},
        TimeOutCase{"get_session_history", "{}", "/api/sessions?", 10s},
        TimeOutCase{"get_session_by_id", R"({"sessionId":"s-1"})", "/api/sessions/s-1", 10s},
        TimeOutCase{"rename_session", R"({"sessionId":"s-1","title":"T"})", "/api/sessions/s-1",
                    10s},
        TimeOutCase{"delete_session", R"({"sessionId":"s-1"})", "/api/sessions/s-1", 10s},
        TimeOutCase{"end_session_with_summary", R"({"sessionId":"s-1","messages":[]})",
                    "/api/sessions/s-1/summarize", 30s, with_token}),
    [](const auto& info) {
      return std::string(info.param.name) +
             (std::string_view(info.param.path) == "/v1/models" ? "_fallback" : "");
    });

}  // namespace
}  // namespace tavelo::app::account_test
