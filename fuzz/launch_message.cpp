// The single-instance hand-over: the message in which a second launch passes its arguments and
// working directory to the running instance, read as it arrives in pieces.
//
// Input: the first byte n (modulo 8) is the number of cuts, the next n bytes the lengths of the
// first n pieces; the rest is the bytes that the running instance receives.
//
// Properties:
//  - a body that decodes is the one encoding of its launch (encoding it again gives the same
//    bytes), and a launch made from the input encodes and decodes back to itself;
//  - the reader's outcome does not depend on how the bytes are cut into pieces: a launch exactly
//    when the length (at most 64 KiB) has arrived with as many bytes as it says and they decode;
//    bytes after the message are ignored;
//  - a launch of more than 64 arguments is refused;
//  - once the reader is done or has refused, further bytes change nothing.
#include "shell/launch_message.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"

namespace {

using namespace tavelo;
using shell::LaunchReader;

struct Outcome {
  LaunchReader::State state;
  shell::Launch launch;
  bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  LaunchReader reader;
  std::size_t at = 0;
  for (std::size_t length : cuts) {
    const std::size_t n = std::min(length, bytes.size() - at);
    reader.feed(bytes.substr(at, n));
    at += n;
  }
  reader.feed(bytes.substr(at));
  const auto state = reader.state();
  if (state != LaunchReader::State::Reading) FUZZ_CHECK(reader.feed("more") == state);
  return {state, state == LaunchReader::State::Done ? reader.launch() : shell::Launch{}};
}

std::uint32_t prefix_of(std::string_view bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::vector<std::size_t> cuts(data + 1, data + 1 + n);
  const std::string_view bytes = tavelo::fuzz::text_of(data + 1 + n, size - 1 - n);

  const Outcome pieces = read(bytes, cuts);
  FUZZ_CHECK(pieces == read(bytes, {}), "the pieces change the outcome");

  // The message is the length and as many bytes as it says; what follows is not read.
  std::optional<shell::Launch> expected;
  const bool complete = bytes.size() >= 4 && prefix_of(bytes) <= shell::kMaxLaunchMessage &&
                        bytes.size() >= std::size_t{prefix_of(bytes)} + 4;
  if (complete) expected = shell::decode_launch(bytes.substr(4, prefix_of(bytes)));
  if (expected) {
    FUZZ_CHECK(pieces.state == LaunchReader::State::Done);
    FUZZ_CHECK(pieces.launch == *expected);
    FUZZ_CHECK(shell::encode_launch(*expected) == bytes.substr(0, prefix_of(bytes) + 4),
               "not the one encoding");
  } else if (complete || (bytes.size() >= 4 && prefix_of(bytes) > shell::kMaxLaunchMessage)) {
    FUZZ_CHECK(pieces.state == LaunchReader::State::Refused);
  } else {
    FUZZ_CHECK(pieces.state == LaunchReader::State::Reading);
  }

  // A launch made of the input: the texts split at every zero byte, the last one the directory.
  shell::Launch made;
  std::size_t start = 0;
  for (std::size_t zero; (zero = bytes.find('\0', start)) != std::string_view::npos;
       start = zero + 1) {
    made.argv.emplace_back(bytes.substr(start, zero - start));
  }
  made.cwd = std::string(bytes.substr(start));
  const std::string message = shell::encode_launch(made);
  const Outcome round = read(message, cuts);
  if (made.argv.size() <= shell::kMaxLaunchArguments &&
      message.size() - 4 <= shell::kMaxLaunchMessage) {
    FUZZ_CHECK(round.state == LaunchReader::State::Done);
    FUZZ_CHECK(round.launch == made);
  } else {
    FUZZ_CHECK(round.state == LaunchReader::State::Refused, "a launch over the bounds was taken");
  }
  return 0;
}
