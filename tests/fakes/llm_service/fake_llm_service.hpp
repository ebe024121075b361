#pragma once
// A stand-in for the language-model service in the chat-completions form, on 127.0.0.1, built on
// the fake backend (whose recording and scripting it shares):
//
//   #include "llm_service/fake_llm_service.hpp"   (target tavelo_fake_llm_service)
//   tavelo::fakes::FakeLlmService llm;
//   llm.accept_key("sk-test-1");                 // keys that the service takes as bearer
//   llm.answer_with({"Hel", "lo"});              // the pieces of every completion
//   ... point TAVELO_LLM_URL at llm.url() ...
//   llm.http().last_request();                   // what arrived
//
// GET /v1/models answers the model list to an accepted key and 401 with the service's error
// object to any other bearer (or none). POST /v1/chat/completions checks the key the same way,
// then answers a request with "stream": true as a stream of "data: " events (a first chunk with
// only the role, one chunk per piece, a last chunk with the finish reason, then "data: [DONE]"),
// sent as one HTTP chunk each, and any other request with one completion object whose message
// content is the pieces joined. override_with() replaces every answer until cleared.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/fake_backend.hpp"

namespace tavelo::fakes {

class FakeLlmService {
 public:
  FakeLlmService();

  std::string url() const { return http_.url(); }
  FakeBackend& http() { return http_; }

  void accept_key(std::string key);
  void refuse_all_keys();
  void answer_with(std::vector<std::string> pieces);
  // Every request gets this reply instead (a failure status, a hang-up...), until cleared.
  void override_with(std::optional<Reply> reply);

  // Clears the recorded requests and restores the defaults: no key accepted, the answer "OK".
  void reset();

 private:
  Reply answer(const RecordedRequest& request);

  FakeBackend http_;
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
  std::vector<std::string> pieces_;
  std::optional<Reply> override_;
};

}  // namespace tavelo::fakes
