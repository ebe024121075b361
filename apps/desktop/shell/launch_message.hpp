#pragma once
// The message in which a second launch hands its arguments and working directory to the running
// instance: a 4-byte big-endian length, then the body: the argument count, each argument and then
// the working directory, every text as a 4-byte big-endian length and its bytes. Raw bytes,
// because arguments and paths need not be valid UTF-8. Pure code, apart from the socket that
// carries it, so that it can be tested and fuzzed on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::shell {

struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// The longest body and the most arguments that a running instance takes: a real launch carries a
// few short arguments, and a peer must not make the running instance hold or announce more.
inline constexpr std::uint32_t kMaxLaunchMessage = 64u << 10;
inline constexpr std::uint32_t kMaxLaunchArguments = 64;

// The whole message, length prefix included.
std::string encode_launch(const Launch& launch);

// The launch of one body (without its length prefix); none unless the body holds exactly the
// count (at most kMaxLaunchArguments), that many texts and the working directory, and nothing
// after them.
std::optional<Launch> decode_launch(std::string_view body);

// The running instance's side of one connection: bytes as they arrive, in pieces of any size.
class LaunchReader {
 public:
  enum class State {
    Reading,  // the message is not complete yet
    Done,     // the launch is in `launch()`
    Refused,  // too long, too many arguments, or a body that does not decode
  };

  // Takes the next piece; once the state is Done or Refused, further pieces change nothing.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  const Launch& launch() const { return launch_; }

 private:
  State state_ = State::Reading;
  std::string buffer_;
  Launch launch_;
};

}  // namespace tavelo::shell
