// The health check and every transition of the connection state.
#include <gmock/gmock.h>

#include <array>
#include <chrono>

#include "account_fixture.hpp"

namespace tavelo::app::account_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One health-check case: the status the fake backend answers with, the reason text the console
// line must print for it, and whether the command must answer true. The 299 case shows that a code
// with no known reason prints as "<unknown status code>".
struct HealthCase {
  int status;
  std::string status_text;
  bool reachable;
};

class HealthStatus : public AccountTest, public ::testing::WithParamInterface<HealthCase> {};

// The models path is scripted and developer mode is on, so the fallback could run. The final
// empty-request check then proves that a reply of any status, even 404 or 503, settles the check
// without the fallback.
TEST_P(HealthStatus, AnyReplySettlesTheCheckWithoutFallback) {
  const auto& c = GetParam();
  set_developer_mode(true);  // a reply, whatever its status, never leads to the fallback
  llm_service().on("GET", "/v1/models", Reply::json(200, R"({"data":[]})"));
  backend.on("GET", "/api/health", Reply::text(c.status, "ignored"));
  // True exactly for statuses 200 to 299. The 299 and 300 cases pin both sides of the upper edge.
  EXPECT_EQ(answer("check_connectivity"), c.reachable ? "true" : "false");
  EXPECT_THAT(out(), ElementsAre("[tavelo] Checking connectivity: " + backend.url() + "/api/health",
                                 "[tavelo] Health check response: " + c.status_text));
  // No user is cached here. A reachable check therefore leaves the state at Connecting rather than
  // OnlineReady, and an unreachable one locks it.
  EXPECT_EQ(connection(),
            c.reachable ? ConnectionState::Connecting : ConnectionState::OfflineLocked);
  EXPECT_TRUE(llm_service().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Account, HealthStatus,
                         ::testing::Values(HealthCase{200, "200 OK", true},
                                           HealthCase{204, "204 No Content", true},
                                           HealthCase{299, "299 <unknown status code>", true},
                                           HealthCase{300, "300 Multiple Choices", false},
                                           HealthCase{404, "404 Not Found", false},
                                           HealthCase{503, "503 Service Unavailable", false}));

// The body breaks off after three bytes. The answer is still true, so the check uses only the
// status and a body that fails to arrive changes nothing.
TEST_F(AccountTest, HealthReplyBodyIsNotRead) {
  Reply broken = Reply::json(200, R"({"status":"ok and more"})");
  broken.break_after = 3;
  backend.on("GET", "/api/health", broken);
  EXPECT_EQ(answer("check_connectivity"), "true");
}

// The test starts OnlineReady with a cached user. This shows that a failed check locks the state
// even from there. It also shows that a later success, with the user still cached, goes straight
// back to OnlineReady.
TEST_F(AccountTest, HealthCheckWithoutReplyIsFalseAndLocksTheState) {
  set_connection(ConnectionState::OnlineReady);
  cache_user(sample_user());
  set_backend_url(std::string(kRefusedUrl));
  EXPECT_EQ(answer("check_connectivity"), "false");
  // After "error " comes the client's own text, which differs by platform, so only the prefix is
  // matched.
  EXPECT_THAT(out(), ElementsAre("[tavelo] Checking connectivity: " + std::string(kRefusedUrl) +
                                     "/api/health",
                                 StartsWith("[tavelo] Health check failed: error ")));
  EXPECT_EQ(connection(), ConnectionState::OfflineLocked);
  // The commands that need the backend refuse until a later check succeeds.
  EXPECT_EQ(answer("start_meeting"), "!Cannot start meeting: not online and ready");
  // Pointing back at the live fake and scripting an empty 200 is enough to unlock. Because the
  // user cached above is still there, the result is OnlineReady and not Connecting.
  set_backend_url(backend.url());
  backend.on("GET", "/api/health", Reply::text(200, ""));
  EXPECT_EQ(answer("check_connectivity"), "true");
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
  EXPECT_EQ(answer("start_meeting"), "null");
}

// Reply::silent accepts the request and never answers, so only the client's timeout can end it.
// The failure line must name 5000 ms.
TEST_F(AccountTest, HealthCheckTimesOutAfterFiveSeconds) {
  backend.on("GET", "/api/health", Reply::silent());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer("check_connectivity"), "false");
  // This bound only shows that the command returns; the exact timeout is checked through the text
  // below.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // it answers; it does not hang
  // Two lines: the "Checking connectivity" line and the failure line.
  ASSERT_EQ(out().size(), 2u);
  EXPECT_THAT(out()[1], StartsWith("[tavelo] Health check failed: "));
  EXPECT_THAT(out()[1], HasSubstr("5000 ms"));
  EXPECT_EQ(connection(), ConnectionState::OfflineLocked);
}

// One fallback case: whether developer mode is on, what /v1/models answers, and whether the check
// must end true.
struct FallbackCase {
  const char* name;
  bool developer_mode;
  std::optional<Reply> models_reply;  // none: the fallback is not expected to be sent
  bool reachable;
};

// A reply whose raw bytes are empty, so the connection closes with no HTTP reply at all. It is the
// only case with developer mode on that leaves the check false.
Reply closed_without_reply() {
  Reply r;
  r.raw = "";
  return r;
}

class DeveloperFallback : public AccountTest, public ::testing::WithParamInterface<FallbackCase> {};

// The health check always goes to the refused port here, so the fallback alone decides the answer.
// Any HTTP reply from the models path counts as reachable, including 401 and 500.
TEST_P(DeveloperFallback, ProbesTheModelsPathOnlyWhenTheHealthCheckGotNoReply) {
  const auto& c = GetParam();
  set_backend_url(std::string(kRefusedUrl));
  set_developer_mode(c.developer_mode);
  // Even the mode_off case scripts a route. A probe sent by mistake would then be recorded, not
  // refused, and the empty-request check would catch it.
  llm_service().on("GET", "/v1/models", c.models_reply.value_or(Reply::json(200, "{}")));
  EXPECT_EQ(answer("check_connectivity"), c.reachable ? "true" : "false");
  EXPECT_EQ(connection(),
            c.reachable ? ConnectionState::Connecting : ConnectionState::OfflineLocked);
  // The fallback prints nothing of its own.
  EXPECT_EQ(out().size(), 2u);

  // Each probe must be a bare GET of /v1/models with no body and no Authorization header.
  const auto probes = llm_service().requests();
  if (!c.developer_mode) {
    EXPECT_TRUE(probes.empty());
    return;
  }
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "GET");
  EXPECT_EQ(probes[0].target, "/v1/models");
  // Neither the stored language-model key nor any other credential goes with it.
  EXPECT_EQ(probes[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(probes[0].body, "");
}

INSTANTIATE_TEST_SUITE_P(
    Account, DeveloperFallback,
    ::testing::Values(FallbackCase{"mode_off", false, std::nullopt, false},
                      FallbackCase{"models_ok", true, Reply::json(200, R"({"data":[]})"), true},
                      FallbackCase{"models_unauthorized", true,
                                   Reply::json(401, R"({"error":"no key"})"), true},
                      FallbackCase{"models_server_error", true, Reply::text(500, ""), true},
                      FallbackCase{"models_no_reply", true, closed_without_reply(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// From OfflineLocked with a cached user, a fallback success behaves like a direct health success
// with a user: the state goes to OnlineReady.
TEST_F(AccountTest, DeveloperFallbackReplyWithCachedUserGivesOnlineReady) {
  set_backend_url(std::string(kRefusedUrl));
  set_developer_mode(true);
  cache_user(sample_user());
  set_connection(ConnectionState::OfflineLocked);
  llm_service().on("GET", "/v1/models", Reply::json(401, "{}"));
  EXPECT_EQ(answer("check_connectivity"), "true");
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
}

// --- every transition of the connection state ------------------------------------------------

enum class Event {
  // Each event is one command outcome that Transitions::run produces. The after() table gives the
  // state that outcome leads to.
  HealthFails,
  HealthOkWithUser,
  HealthOkNoUser,
  SignIn,
  SignInRefused,
  CachedUser,
  FetchedUser,
  NoStoredToken,
  CurrentUserRefused,
  SignOut,
  Refresh,
  RefreshRefused,
};

// The one-letter aliases keep the after() rows short. The order of kStates is the column order of
// each row, and the test parameter is an index into it.
constexpr auto B = ConnectionState::Boot;
constexpr auto C = ConnectionState::Connecting;
constexpr auto O = ConnectionState::OnlineReady;
constexpr auto L = ConnectionState::OfflineLocked;
constexpr std::array kStates{B, C, O, L};

// The state after the event, by the state before it (in the order of kStates).
std::array<ConnectionState, 4> after(Event e) {
  // For example, after(HealthOkNoUser) is {C, C, O, C}. From OnlineReady (index 2) a successful
  // check without a cached user keeps OnlineReady. From Boot, Connecting or OfflineLocked it gives
  // Connecting.
  switch (e) {
    case Event::HealthFails:
      return {L, L, L, L};
    case Event::HealthOkWithUser:
      return {O, O, O, O};
    case Event::HealthOkNoUser:
      return {C, C, O, C};
    // A known user moves only Connecting to OnlineReady. Boot and OfflineLocked stay as they are,
    // so a user alone never unlocks the state or leaves Boot.
    case Event::SignIn:
    case Event::CachedUser:
    case Event::FetchedUser:
      return {B, O, O, L};
    // This covers refusals, sign-out, refresh and a missing token. Each row maps every state to
    // itself.
    default:
      return {B, C, O, L};  // no other event moves the state
  }
}

// Used for test names and failure messages. The final "?" is reached only for a value outside the
// listed enumerators.
const char* event_name(Event e) {
  switch (e) {
    case Event::HealthFails:
      return "HealthFails";
    case Event::HealthOkWithUser:
      return "HealthOkWithUser";
    case Event::HealthOkNoUser:
      return "HealthOkNoUser";
    case Event::SignIn:
      return "SignIn";
    case Event::SignInRefused:
      return "SignInRefused";
    case Event::CachedUser:
      return "CachedUser";
    case Event::FetchedUser:
      return "FetchedUser";
    case Event::NoStoredToken:
      return "NoStoredToken";
    case Event::CurrentUserRefused:
      return "CurrentUserRefused";
    case Event::SignOut:
      return "SignOut";
    case Event::Refresh:
      return "Refresh";
    case Event::RefreshRefused:
      return "RefreshRefused";
  }
  return "?";
}

// Found by argument-dependent lookup, so parameter tuples print the event's name instead of its
// integer.
void PrintTo(Event e, std::ostream* os) { *os << event_name(e); }

// The user here is u-7, unlike sample_user's u-1. The sign-in, fetch and refresh steps can then be
// told from cached answers by looking for "u-7".
const std::string kUserReply = R"({"id":"u-7","email":"grace@example.test"})";
const std::string kTokenReply = R"({"token":"tok-SECRET-fresh","user":)" + kUserReply + "}";

class Transitions : public AccountTest,
                    public ::testing::WithParamInterface<std::tuple<Event, std::size_t>> {
 protected:
  // Runs the event and checks the command's own outcome, so that a transition is never the
  // by-product of a command that failed for another reason.
  void run(Event e) {
    // Registers the token that kTokenReply hands out for the fixture's end-of-test console check.
    secret("tok-SECRET-fresh");
    switch (e) {
      case Event::HealthFails:
        // A 503 is a reply outside 200 to 299, so the check answers false through the status
        // rather than through a refused connection.
        backend.on("GET", "/api/health", Reply::text(503, ""));
        EXPECT_EQ(answer("check_connectivity"), "false");
        break;
      case Event::HealthOkWithUser:
        // The user is cached before the check, since the check reads the cache to choose
        // OnlineReady over Connecting.
        cache_user(sample_user());
        backend.on("GET", "/api/health", Reply::text(200, ""));
        EXPECT_EQ(answer("check_connectivity"), "true");
        break;
      case Event::HealthOkNoUser:
        backend.on("GET", "/api/health", Reply::text(200, ""));
        EXPECT_EQ(answer("check_connectivity"), "true");
        break;
      case Event::SignIn:
        backend.on("POST", "/api/auth/google/callback", Reply::json(200, kTokenReply));
        // The answer must carry u-7 from kTokenReply. This proves the sign-in succeeded before its
        // effect on the state is judged.
        EXPECT_THAT(answer("google_auth_callback", R"({"code":"c-SECRET-t"})"), HasSubstr("u-7"));
        break;
      case Event::SignInRefused:
        backend.on("POST", "/api/auth/google/callback", Reply::text(400, "bad code"));
        EXPECT_THAT(answer("google_auth_callback", R"({"code":"c-SECRET-t"})"),
                    StartsWith("!Authentication failed"));
        break;
      case Event::CachedUser:
        cache_user(sample_user());
        // No /api/auth/me route is scripted, and the answer carries u-1, the cached user.
        EXPECT_THAT(answer("get_current_user"), HasSubstr("u-1"));
        break;
      case Event::FetchedUser:
        // The token is valid for an hour, well apart from the 60-second tokens that the refresh
        // cases use.
        store_token(token_expiring_in(3600, "fetch"));
        backend.on("GET", "/api/auth/me", Reply::json(200, R"({"user":)" + kUserReply + "}"));
        EXPECT_THAT(answer("get_current_user"), HasSubstr("u-7"));
        break;
      case Event::NoStoredToken:
        EXPECT_EQ(answer("get_current_user"), "null");
        break;
      // A 401 from /api/auth/me gives null, not an error, and the table leaves the state
      // unchanged.
      case Event::CurrentUserRefused:
        store_token(token_expiring_in(3600, "refused"));
        backend.on("GET", "/api/auth/me", Reply::text(401, ""));
        EXPECT_EQ(answer("get_current_user"), "null");
        break;
      case Event::SignOut:
        cache_user(sample_user());
        EXPECT_EQ(answer("sign_out"), "null");
        break;
      case Event::Refresh:
        // The token expires in 60 seconds. The refresh reply carries u-7, which the answer must
        // contain.
        store_token(token_expiring_in(60, "refresh"));
        backend.on("POST", "/api/auth/refresh", Reply::json(200, kTokenReply));
        EXPECT_THAT(answer("refresh_auth_token"), HasSubstr("u-7"));
        break;
      case Event::RefreshRefused:
        // A user is cached, yet a refused refresh moves no state. The error text quotes the
        // status.
        cache_user(sample_user());
        store_token(token_expiring_in(60, "refresh"));
        backend.on("POST", "/api/auth/refresh", Reply::text(401, "expired"));
        EXPECT_THAT(answer("refresh_auth_token"), StartsWith("!Token refresh failed (401"));
        break;
    }
  }
};

// The start state is set directly from kStates[from], then one event runs. Both states are
// compared as their JSON text so a mismatch prints names.
TEST_P(Transitions, FollowTheTable) {
  const auto [event, from] = GetParam();
  set_connection(kStates[from]);
  run(event);
  EXPECT_EQ(json_text(connection()), json_text(after(event)[from]))
      << event_name(event) << " from " << json_text(kStates[from]);
}

// Twelve events times four start states gives forty-eight cases.
INSTANTIATE_TEST_SUITE_P(
    Account, Transitions,
    ::testing::Combine(::testing::Values(Event::HealthFails, Event::HealthOkWithUser,
                                         Event::HealthOkNoUser, Event::SignIn, Event::SignInRefused,
                                         Event::CachedUser, Event::FetchedUser,
                                         Event::NoStoredToken, Event::CurrentUserRefused,
                                         Event::SignOut, Event::Refresh, Event::RefreshRefused),
                       ::testing::Range<std::size_t>(0, 4)),
    [](const auto& info) {
      // Names read as the event, "_from_", then the start state's JSON text.
      return std::string(event_name(std::get<0>(info.param))) + "_from_" +
             std::string(json_text(kStates[std::get<1>(info.param)]));
    });

}  // namespace
}  // namespace tavelo::app::account_test
