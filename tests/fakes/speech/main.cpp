// The speech service stand-in as a program, for end-to-end tests, the demonstration and the soak:
//   tavelo_fake_speech [--key KEY] [--port N] [--words FILE | --grammar FILE]
// It prints "listening on 127.0.0.1:PORT" as its first line once it takes connections, and stops
// on SIGTERM or SIGINT.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "speech/stand_in.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tavelo_fake_speech [--key KEY] [--port N] [--words FILE | --grammar FILE]\n"
    "  --key KEY       the key a stream must present as \"Authorization: Token KEY\"\n"
    "                  (default: the environment's TAVELO_FAKE_SPEECH_KEY)\n"
    "  --port N        the port on 127.0.0.1 (0, the default, picks a free one)\n"
    "  --words FILE    recognise only these words (whitespace-separated)\n"
    "  --grammar FILE  recognise by this JSGF grammar\n"
    "  without --words or --grammar the full en-us language model is used\n";

int fail(std::string_view sentence) {
  fmt::print(stderr, "tavelo_fake_speech: {}\n{}", sentence, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tavelo::fakes::speech::SpeechStandIn;
  using tavelo::fakes::speech::StandInOptions;
  StandInOptions options;
  bool have_key = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", a));
    const std::string value(args[++i]);
    if (a == "--key") {
      options.key = value;
      have_key = true;
    } else if (a == "--port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535)
        return fail(fmt::format("the port must be a number from 0 to 65535, not \"{}\"", value));
      options.port = static_cast<std::uint16_t>(port);
    } else if (a == "--words") {
      std::ifstream in(value);
      if (!in) return fail(fmt::format("the word list {} cannot be read", value));
      std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                     std::istream_iterator<std::string>()};
      options.model.words = std::move(words);
    } else if (a == "--grammar") {
      options.model.grammar_file = value;
    } else {
      return fail(fmt::format("unknown option {}", a));
    }
  }
  // The key may come through the environment, where other users' processes cannot read it.
  if (!have_key) {
    if (const char* key = std::getenv("TAVELO_FAKE_SPEECH_KEY")) options.key = key;
  }
  if (options.key.empty()) return fail("--key (or TAVELO_FAKE_SPEECH_KEY) is required");
  if (options.model.words && options.model.grammar_file)
    return fail("give --words or --grammar, not both");

  // The signals are taken by a waiting thread (this one), not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SpeechStandIn stand_in(std::move(options));
  if (auto started = stand_in.start(); !started) {
    fmt::print(stderr, "tavelo_fake_speech: {}\n", started.error());
    return 1;
  }
  fmt::print("listening on 127.0.0.1:{}\n", stand_in.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  stand_in.stop();
  return 0;
}
