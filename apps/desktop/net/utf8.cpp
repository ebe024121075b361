#include "net/utf8.hpp"

namespace tavelo::net {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte starts: how many continuation bytes follow, and the allowed range of the
// first of them (which excludes overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  std::size_t need = 0;  // 0: not a lead byte of a multi-byte sequence
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char c) {
  Lead lead;
  if (c >= 0xC2 && c <= 0xDF) {
    lead.need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lead.need = 2;
    if (c == 0xE0) lead.lo = 0xA0;
    if (c == 0xED) lead.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    lead.need = 3;
    if (c == 0xF0) lead.lo = 0x90;
    if (c == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// Whether `b` may stand at continuation position `taken` (0 for the first) after `lead`.
bool continues(const Lead& lead, std::size_t taken, unsigned char b) {
  unsigned char min = taken == 0 ? lead.lo : 0x80;
  unsigned char max = taken == 0 ? lead.hi : 0xBF;
  return b >= min && b <= max;
}

// Decodes bytes[0, n) into `out`. When `hold_tail` is set and the bytes end inside a sequence
// that is valid so far, that sequence is not decoded; returns how many bytes were consumed.
std::size_t decode(const unsigned char* p, std::size_t n, std::string& out, bool hold_tail) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      // Runs of ASCII, the common case, go over in one append.
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      out.append(reinterpret_cast<const char*>(p + i), j - i);
      i = j;
      continue;
    }
    const Lead lead = lead_of(c);
    if (lead.need == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t taken = 0;
    while (taken < lead.need && j < n && continues(lead, taken, p[j])) {
      ++j;
      ++taken;
    }
    if (taken == lead.need) {
      out.append(reinterpret_cast<const char*>(p + i), j - i);
    } else if (j == n && hold_tail) {
      return i;  // the rest may still arrive
    } else {
      out.append(kReplacement);  // one replacement for the valid prefix that broke off
    }
    i = j;
  }
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, false);
  return out;
}

void Utf8Decoder::feed(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  if (held_size_ > 0) {
    // Complete the held sequence from the front of this piece, byte by byte.
    const Lead lead = lead_of(held_[0]);
    while (i < n && held_size_ <= lead.need) {
      if (!continues(lead, held_size_ - 1, p[i])) break;
      held_[held_size_++] = p[i++];
    }
    if (held_size_ == lead.need + 1) {
      out.append(reinterpret_cast<const char*>(held_.data()), held_size_);
      held_size_ = 0;
    } else if (i < n) {
      // A byte that cannot continue it: the held prefix is one invalid sequence, and that byte
      // starts afresh.
      out.append(kReplacement);
      held_size_ = 0;
    } else {
      return;  // the piece ended inside the same character
    }
  }
  std::size_t used = decode(p + i, n - i, out, true);
  for (std::size_t k = i + used; k < n; ++k) held_[held_size_++] = p[k];
}

void Utf8Decoder::finish(std::string& out) {
  if (held_size_ > 0) out.append(kReplacement);
  held_size_ = 0;
}

}  // namespace tavelo::net
