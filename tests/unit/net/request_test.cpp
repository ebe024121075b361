/*
 * Tests the Request builder, detail::validate, which checks a request before it is sent and
 * returns an HttpError of kind Request or nothing when the request can be sent, and the wording of
 * decoding_error. Builder calls return the request so they chain, and each body-setting call
 * replaces any earlier body or form.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/http.hpp"
#include "net/transfer.hpp"

namespace tavelo::net {
namespace {

TEST(RequestHelpers, BearerAndJsonBody) {
  auto r = Request::post("http://h/api").bearer(" tok ").json(R"({"a":1})");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Authorization");
  // bearer prepends "Bearer " without trimming, hence the two spaces.
  EXPECT_EQ(r.headers[0].value, "Bearer  tok ");  // the token exactly as given
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->bytes, R"({"a":1})");
  EXPECT_EQ(r.body->content_type, "application/json");
  EXPECT_EQ(r.method, "POST");
  // No timeout is set unless one is asked for.
  EXPECT_FALSE(r.timeout);
}

TEST(RequestHelpers, BodyAndFormReplaceEachOther) {
  // multipart drops the JSON body set before it, and a later json call drops the form in turn.
  auto r = Request::post("http://h").json("{}").multipart({{"audio", "x", "a.wav", "audio/wav"}});
  EXPECT_FALSE(r.body);
  ASSERT_TRUE(r.form);
  r.json("{}");
  EXPECT_FALSE(r.form);
}

TEST(RequestValidation, RefusesWhatCannotBeSentAndQuotesNoHeaderValue) {
  struct Case {
    Request request;
    const char* expected;  // nullptr: valid
  };
  const std::string secret = "s3cret-token-value";
  // Messages name the URL without its query string, as ?key=1 is dropped, and never quote a header
  // value, whereas a refused content type is quoted as given. A header may have an empty value,
  // and PATCH is accepted while a method with a space or an empty one is not.
  Case cases[] = {
      {Request::get("http://h/x?q=1").bearer(secret), nullptr},
      {Request::get("http://h/x").header("X-Empty", ""), nullptr},
      {Request::make("PATCH", "http://h/x").json("{}"), nullptr},
      {Request::post("http://h").multipart({{"audio", "x", "a.wav", "audio/wav"}}), nullptr},
      {Request::make("GE T", "http://h/x"),
       "error building request for url (http://h/x): invalid HTTP method"},
      {Request::make("", "http://h/x"),
       "error building request for url (http://h/x): invalid HTTP method"},
      {Request::get("http://h/x?key=1").header("Bad Name", "v"),
       "error building request for url (http://h/x): invalid header name"},
      {Request::get("http://h/x").header("Authorization", "Bearer " + secret + "\r\nX-Evil: 1"),
       "error building request for url (http://h/x): invalid value for header `Authorization`"},
      {Request::post("http://h/x").bytes("x", "audio"),
       "error building request for url (http://h/x): invalid content type \"audio\""},
      {Request::post("http://h/x").multipart({{"audio", "x", "a.wav", "audio/wav\r\nX: y"}}),
       "error building request for url (http://h/x): invalid content type \"audio/wav\r\nX: y\""},
      {Request::post("http://h/x").multipart({{"au\"dio\r\n", "x", std::nullopt, std::nullopt}}),
       "error building request for url (http://h/x): invalid name or file name of a form part"},
  };
  for (auto& c : cases) {
    auto error = detail::validate(c.request);
    if (c.expected == nullptr) {
      EXPECT_FALSE(error) << error->message;
      continue;
    }
    ASSERT_TRUE(error) << c.expected;
    EXPECT_EQ(error->kind, HttpError::Kind::Request);
    // A request refused here is never sent, so no_reply holds.
    EXPECT_TRUE(error->no_reply());
    EXPECT_EQ(error->message, c.expected);
    EXPECT_EQ(error->message.find(secret), std::string::npos);
  }
}

TEST(DecodingError, Wording) {
  auto e = decoding_error("missing field `id`");
  EXPECT_EQ(e.kind, HttpError::Kind::Decode);
  // A decoding error follows a received reply, so no_reply is false, and the message puts a fixed
  // prefix before the reason given.
  EXPECT_FALSE(e.no_reply());
  EXPECT_EQ(e.message, "error decoding response body: missing field `id`");
}

}  // namespace
}  // namespace tavelo::net
