#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavelo::net {

// The bytes as UTF-8 text: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The same decoding for a text that arrives in pieces: the bytes of a character that a piece
// ends in the middle of are held back until the next piece completes them, so the text decoded
// piece by piece is the text that lossy_utf8 gives for all the bytes at once.
class Utf8Decoder {
 public:
  // Appends the text of the piece to `out`; an unfinished character at its end is kept.
  void feed(std::string_view bytes, std::string& out);
  // The input has ended: a character still unfinished becomes U+FFFD.
  void finish(std::string& out);
  // Bytes held back for the next piece (at most three).
  std::size_t pending() const { return held_size_; }

 private:
  std::array<unsigned char, 4> held_{};
  std::size_t held_size_ = 0;
};

}  // namespace tavelo::net
