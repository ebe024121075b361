// The hand-over message of a second launch, as the running instance reads it from its socket in
// pieces of whatever size the socket delivers.
#include "shell/launch_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::shell {
namespace {

const Launch kLaunch{{"/usr/bin/tavelo", "tavelo://auth/callback?code=c&state=s", "\xff\xfe"},
                     "/home/u"};

LaunchReader::State read_in_pieces(const std::string& bytes, std::size_t cut, Launch* out) {
  LaunchReader reader;
  reader.feed(std::string_view(bytes).substr(0, cut));
  auto state = reader.feed(std::string_view(bytes).substr(cut));
  if (out != nullptr && state == LaunchReader::State::Done) *out = reader.launch();
  return state;
}

TEST(LaunchMessage, EncodesAndDecodesRawBytes) {
  const std::string message = encode_launch(kLaunch);
  auto decoded = decode_launch(std::string_view(message).substr(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, kLaunch);
}

TEST(LaunchMessage, EveryCutGivesTheSameLaunch) {
  const std::string message = encode_launch(kLaunch);
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    Launch got;
    ASSERT_EQ(read_in_pieces(message, cut, &got), LaunchReader::State::Done) << cut;
    EXPECT_EQ(got, kLaunch) << cut;
  }
}

// Bytes after the message once made the outcome depend on the cut: in the message's own piece
// they refused the launch, in a later piece they were never read and the launch was taken.
TEST(LaunchMessage, BytesAfterTheMessageAreIgnoredWhereverTheyArrive) {
  const std::string message = encode_launch(kLaunch);
  const std::string bytes = message + "zz";
  for (std::size_t cut : {std::size_t{0}, message.size() - 1, message.size(), bytes.size()}) {
    Launch got;
    ASSERT_EQ(read_in_pieces(bytes, cut, &got), LaunchReader::State::Done) << cut;
    EXPECT_EQ(got, kLaunch) << cut;
  }
}

TEST(LaunchMessage, RefusalsAndIncompleteMessages) {
  struct Case {
    const char* what;
    std::string bytes;
    LaunchReader::State state;
  };
  const std::string message = encode_launch(kLaunch);
  const std::string too_long("\x00\x01\x00\x01", 4);  // 64 KiB + 1
  auto with_arguments = [](std::size_t n) {
    return encode_launch(Launch{std::vector<std::string>(n, "a"), "/"});
  };
  std::string count_too_big = encode_launch(Launch{{}, ""});
  count_too_big[7] = 5;  // five arguments announced, none there
  const std::vector<Case> cases{
      {"nothing yet", "", LaunchReader::State::Reading},
      {"half the length", std::string("\0\0", 2), LaunchReader::State::Reading},
      {"the message less its last byte", message.substr(0, message.size() - 1),
       LaunchReader::State::Reading},
      {"a length over 64 KiB", too_long, LaunchReader::State::Refused},
      {"64 arguments", with_arguments(64), LaunchReader::State::Done},
      {"65 arguments", with_arguments(65), LaunchReader::State::Refused},
      {"10000 empty arguments within 64 KiB",
       encode_launch(Launch{std::vector<std::string>(10000), ""}), LaunchReader::State::Refused},
      {"more arguments announced than sent", count_too_big, LaunchReader::State::Refused},
  };
  for (const auto& c : cases) {
    LaunchReader reader;
    EXPECT_EQ(reader.feed(c.bytes), c.state) << c.what;
  }
}

TEST(LaunchMessage, NothingChangesOnceDone) {
  LaunchReader reader;
  ASSERT_EQ(reader.feed(encode_launch(kLaunch)), LaunchReader::State::Done);
  EXPECT_EQ(reader.feed(encode_launch(Launch{{"other"}, "/"})), LaunchReader::State::Done);
  EXPECT_EQ(reader.launch(), kLaunch);
}

}  // namespace
}  // namespace tavelo::shell
