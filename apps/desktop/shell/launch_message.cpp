/*
 * Builds and parses the length-prefixed launch message, and assembles one from socket pieces.
 * encode_launch writes the body and then puts its length in front; decode_launch walks a body with
 * bounds checks; LaunchReader::feed gathers the 4-byte length and then exactly that many body
 * bytes across calls, hands the body to decode_launch, and then stays in Done or Refused.
 */
#include "shell/launch_message.hpp"

#include <algorithm>
#include <utility>

namespace tavelo::shell {
namespace {

// Most significant byte first: 0x0001020A is written as the bytes 00 01 02 0A.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  auto b = [&](std::size_t i) {
    // The unsigned char cast keeps a byte of 0x80 or more from sign-extending into the upper bits;
    // the caller must ensure four bytes exist from at onward.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(launch.argv.size()));
  for (const auto& a : launch.argv) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  return framed + body;
}

std::optional<Launch> decode_launch(std::string_view body) {
  std::size_t at = 0;
  auto read_text = [&]() -> std::optional<std::string> {
    // Comparing against the remaining length avoids overflowing at + n; at never passes
    // body.size(), so the subtraction does not wrap.
    if (body.size() - at < 4) return std::nullopt;
    std::uint32_t n = get_u32(body, at);
    at += 4;
    if (body.size() - at < n) return std::nullopt;
    std::string text(body.substr(at, n));
    at += n;
    return text;
  };
  if (body.size() < 4) return std::nullopt;
  std::uint32_t count = get_u32(body, 0);
  // The count is checked before any text is read, so the loop runs at most 64 times.
  if (count > kMaxLaunchArguments) return std::nullopt;
  at = 4;
  Launch launch;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto a = read_text();
    if (!a) return std::nullopt;
    launch.argv.push_back(std::move(*a));
  }
  auto cwd = read_text();
  // Any bytes left after the working directory refuse the whole body.
  if (!cwd || at != body.size()) return std::nullopt;
  launch.cwd = std::move(*cwd);
  return launch;
}

LaunchReader::State LaunchReader::feed(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  // The length first, then the body up to that length. Bytes after the message are not part of
  // it, whether they arrive in the same piece or in a later one (which is never read), so the
  // outcome does not depend on how the socket cuts the bytes.
  if (buffer_.size() < 4) {
    const std::size_t n = std::min(bytes.size(), 4 - buffer_.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() < 4) return state_;
    // The limit is checked as soon as the prefix is complete, before any body byte is buffered.
    if (get_u32(buffer_, 0) > kMaxLaunchMessage) {
      state_ = State::Refused;
      buffer_ = std::string();
      return state_;
    }
  }
  const std::size_t total = std::size_t{get_u32(buffer_, 0)} + 4;
  // Bytes past the message's end are dropped.
  buffer_.append(bytes.substr(0, std::min(bytes.size(), total - buffer_.size())));
  if (buffer_.size() < total) return state_;
  auto launch = decode_launch(std::string_view(buffer_).substr(4));
  state_ = launch ? State::Done : State::Refused;
  if (launch) launch_ = std::move(*launch);
  buffer_ = std::string();
  return state_;
}

}  // namespace tavelo::shell
