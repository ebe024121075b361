// Backend replies and page records through the strict JSON layer: the parse, and every record
// type that the system reads from the backend service or the page.
//
// Input: one JSON document (or anything else), decoded as every record type.
//
// Properties:
//  - a parsed document written again parses to the same value (with a repeated key's last value
//    in its first position, and -0 read back as 0);
//  - an input that does not parse is refused by every decoder with the parse's own message;
//  - a record that decodes, written and read again, decodes to the record written the same way;
//  - a record that does not decode is refused with one of the reader's sentences;
//  - an undeclared key added to an object changes nothing: the same record or the same refusal.
#include <string>
#include <string_view>
#include <utility>

#include "account/records.hpp"
#include "account/token.hpp"
#include "assistant/records.hpp"
#include "check.hpp"
#include "core/state.hpp"
#include "json/json.hpp"
#include "net/decode.hpp"

namespace {

using namespace tavelo;

// What a value becomes when it is written and read again.
json::Value normalised(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Int:
      return v.as_int() == 0 ? json::Value::make_uint(0) : v;
    case json::Value::Kind::Array: {
      json::Value::Array items;
      for (const auto& e : v.array()) items.push_back(normalised(e));
      return json::Value::make_array(std::move(items));
    }
    case json::Value::Kind::Object: {
      json::Value::Object members;
      for (const auto& [k, e] : v.object()) {
        bool seen = false;
        for (auto& [mk, mv] : members) {
          if (mk == k) {
            mv = normalised(e);
            seen = true;
          }
        }
        if (!seen) members.emplace_back(k, normalised(e));
      }
      return json::Value::make_object(std::move(members));
    }
    default:
      return v;
  }
}

bool is_reader_sentence(const std::string& message) {
  return message.starts_with("invalid type: ") || message.starts_with("invalid value: ") ||
         message.starts_with("missing field `") || message.starts_with("duplicate field `") ||
         message.starts_with("invalid length ");
}

template <class T>
void check_record(const json::Value& value, std::string_view text) {
  auto decoded = json::decode<T>(value);
  // The client's path reads the same text to the same outcome.
  auto through_client = net::decode_json<T>(text);
  FUZZ_CHECK(decoded.has_value() == through_client.has_value());
  if (!decoded) {
    FUZZ_CHECK(is_reader_sentence(decoded.error().message), decoded.error().message);
    FUZZ_CHECK(through_client.error().message ==
                   "error decoding response body: " + decoded.error().message,
               through_client.error().message);
  } else {
    const nlohmann::ordered_json written = json::to_json(*decoded);
    FUZZ_CHECK(json::to_json(*through_client) == written);
    const std::string again_text = json::dump(written);
    auto again = json::decode_document<T>(again_text);
    FUZZ_CHECK(again.has_value(), again_text + " -> " + again.error().message);
    FUZZ_CHECK(json::to_json(*again) == written, again_text);
  }

  if (value.is_object()) {
    json::Value widened = value;
    widened.object().insert(widened.object().begin(),
                            {"\x01undeclared", json::Value::make_array({value})});
    auto wide = json::decode<T>(widened);
    FUZZ_CHECK(wide.has_value() == decoded.has_value());
    if (decoded) {
      FUZZ_CHECK(json::to_json(*wide) == json::to_json(*decoded));
    } else {
      FUZZ_CHECK(wide.error() == decoded.error(), wide.error().message);
    }
  }
}

template <class... T>
void check_records(const json::Value& value, std::string_view text) {
  (check_record<T>(value, text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavelo::fuzz::text_of(data, size);
  auto parsed = json::parse(text);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    FUZZ_CHECK(!message.empty());
    auto refused = json::decode_document<app::BackendSession>(text);
    FUZZ_CHECK(!refused && refused.error() == parsed.error());
    return 0;
  }

  const std::string written = json::dump(json::to_ordered_json(*parsed));
  auto reread = json::parse(written);
  FUZZ_CHECK(reread.has_value(), written);
  FUZZ_CHECK(*reread == normalised(*parsed), written);

  check_records<app::GoogleAuthUrlResponse, app::AuthUserResponse, app::GoogleCallbackResponse,
                app::RefreshResponse, app::MeResponse, app::BackendSession,
                app::SessionHistoryResponse, app::SessionSummary, app::SummaryMessage,
                app::AppSettings, app::HistoryMessage, app::AnswerResponse, app::SummaryResponse,
                app::JwtPayload>(*parsed, text);
  return 0;
}
