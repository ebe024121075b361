/*
 * Checks status_text and is_success against fixed tables. Each parameterized case pairs a code
 * with the exact string status_text must return. For a registered code that string is the number,
 * a space and the phrase. For a code with no phrase it is the number followed by "<unknown status
 * code>". The Registered and Unregistered instantiations feed the same NumberSpaceAndPhrase test,
 * so covering another code means adding one StatusCase to the right list. is_success is probed on
 * both sides of both ends of its range.
 */
#include "net/status.hpp"

#include <gtest/gtest.h>

namespace tavelo::net {
namespace {

// One row of the table: the input code and the whole expected string, the number included.
struct StatusCase {
  int code;
  const char* text;
};

class StatusTextTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTextTest, NumberSpaceAndPhrase) {
  EXPECT_EQ(status_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Registered, StatusTextTest,
    ::testing::Values(
        StatusCase{100, "100 Continue"}, StatusCase{103, "103 Early Hints"},
        StatusCase{200, "200 OK"}, StatusCase{201, "201 Created"},
        StatusCase{203, "203 Non-Authoritative Information"}, StatusCase{204, "204 No Content"},
        StatusCase{226, "226 IM Used"}, StatusCase{300, "300 Multiple Choices"},
        StatusCase{308, "308 Permanent Redirect"}, StatusCase{401, "401 Unauthorized"},
        StatusCase{404, "404 Not Found"}, StatusCase{413, "413 Content Too Large"},
        StatusCase{422, "422 Unprocessable Content"}, StatusCase{429, "429 Too Many Requests"},
        StatusCase{431, "431 Request Header Fields Too Large"},
        StatusCase{451, "451 Unavailable For Legal Reasons"},
        StatusCase{500, "500 Internal Server Error"}, StatusCase{502, "502 Bad Gateway"},
        StatusCase{503, "503 Service Unavailable"},
        StatusCase{505, "505 HTTP Version Not Supported"},
        StatusCase{511, "511 Network Authentication Required"}));

// 199, 306 and 418 lie inside ranges that hold registered codes and still give the unknown form,
// so the phrase lookup is per code, not per hundred.
INSTANTIATE_TEST_SUITE_P(Unregistered, StatusTextTest,
                         ::testing::Values(StatusCase{199, "199 <unknown status code>"},
                                           StatusCase{299, "299 <unknown status code>"},
                                           StatusCase{306, "306 <unknown status code>"},
                                           StatusCase{418, "418 <unknown status code>"},
                                           StatusCase{499, "499 <unknown status code>"},
                                           StatusCase{599, "599 <unknown status code>"},
                                           StatusCase{999, "999 <unknown status code>"}));

// 199 and 300 are refused while 200 and 299 are accepted, so the range includes both ends and
// stops there.
TEST(StatusSuccess, OnlyTwoHundredToTwoNinetyNine) {
  EXPECT_FALSE(is_success(199));
  EXPECT_TRUE(is_success(200));
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(300));
}

}  // namespace
}  // namespace tavelo::net
