// The embedded assets' serving: request paths looked up in a table of compressed entries, and the
// Brotli decoding of whatever bytes an entry holds.
//
// Input: the whole input is a request path; it is also decoded as a Brotli stream, and
// compressed and decoded again.
//
// Properties:
//  - every request is answered, with the stored bytes and content type of an entry that decodes
//    (a corrupt entry or one of the wrong size never answers);
//  - a path that names an intact entry (with or without its leading "/") gets that entry;
//  - any other answer than the entry document is the path itself with ".html" or "/index.html";
//  - a stream that decodes, decodes again to the same bytes when its size is given, and fails
//    with any other size given; any bytes compressed decode back to themselves.
#include <brotli/encode.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "config/assets.hpp"

namespace {

using namespace tavelo;

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  FUZZ_CHECK(ok);
  out.resize(size);
  return out;
}

struct Entry {
  std::string path;
  std::string type;
  std::string content;
  bool intact = true;
};

struct Table {
  std::vector<Entry> entries;
  std::vector<std::vector<std::uint8_t>> stored;
  std::vector<config::Asset> assets;

  Table() {
    entries = {
        {"/index.html", "text/html", "<!doctype html><div id=\"root\"></div>"},
        {"/assets/index-a1.css", "text/css", "html{height:100%}"},
        {"/assets/index-b2.js", "text/javascript", "console.log(1)"},
        {"/logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"/help.html", "text/html", "help"},
        {"/docs/index.html", "text/html", "docs"},
        {"/broken.js", "text/javascript", "never served", false},
        {"/sized.txt", "text/plain", "a wrong size", false},
    };
    for (const auto& e : entries) {
      if (e.path == "/broken.js") {
        stored.push_back({0xff, 0x00, 0x13, 0x37});
      } else {
        stored.push_back(compress(e.content));
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t size = entries[i].path == "/sized.txt" ? entries[i].content.size() + 1
                                                               : entries[i].content.size();
      assets.push_back({entries[i].path, entries[i].type, stored[i], size});
    }
  }

  const Entry* find(std::string_view key_without_slash) const {
    for (const auto& e : entries)
      if (std::string_view(e.path).substr(1) == key_without_slash) return &e;
    return nullptr;
  }
};

const Table& table() {
  static const Table t;
  return t;
}

void check_serving(std::string_view request) {
  const Table& t = table();
  auto served = config::serve_asset(t.assets, request);
  FUZZ_CHECK(served.has_value(), std::string(request));
  const std::string_view key = std::string_view(served->path).substr(1);
  const Entry* entry = t.find(key);
  FUZZ_CHECK(entry != nullptr && entry->intact, served->path);
  FUZZ_CHECK(std::string(served->bytes.begin(), served->bytes.end()) == entry->content);
  FUZZ_CHECK(served->content_type == entry->type);

  std::string_view wanted = request;
  if (wanted.starts_with('/')) wanted.remove_prefix(1);
  if (wanted.empty()) wanted = "index.html";
  if (const Entry* named = t.find(wanted); named != nullptr && named->intact) {
    FUZZ_CHECK(entry == named, served->path);
  }
  if (served->path != "/index.html") {
    FUZZ_CHECK(key == wanted || key == std::string(wanted) + ".html" ||
                   key == std::string(wanted) + "/index.html",
               served->path);
  }
}

void check_brotli(std::string_view input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                            input.size());
  if (auto decoded = config::brotli_decompress(bytes)) {
    if (!decoded->empty()) {
      auto sized = config::brotli_decompress(bytes, decoded->size());
      FUZZ_CHECK(sized && *sized == *decoded);
      FUZZ_CHECK(!config::brotli_decompress(bytes, decoded->size() + 1));
      if (decoded->size() > 1) FUZZ_CHECK(!config::brotli_decompress(bytes, decoded->size() - 1));
    }
  }
  const auto packed = compress(input);
  auto unpacked = config::brotli_decompress(packed, input.size());
  FUZZ_CHECK(unpacked && std::string(unpacked->begin(), unpacked->end()) == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tavelo::fuzz::text_of(data, size);
  check_serving(input);
  check_brotli(input);
  return 0;
}
