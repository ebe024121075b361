/*
 * Maps file names to content types, decompresses Brotli entries, and answers request paths from an
 * asset table. serve_asset builds up to four candidate keys and looks each up with find, which
 * compares keys after dropping their leading "/". It decompresses the first entry that both exists
 * and decodes, so the first good candidate answers. Nothing is cached, and each request
 * decompresses again.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tavelo::config {

std::string_view content_type_for(std::string_view file_name) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  // The rows are checked in order, and the match is a case-sensitive suffix test. So "app.min.js"
  // gives "text/javascript", while "INDEX.HTML" or a name with no listed extension falls through
  // to "application/octet-stream".
  static constexpr std::array<Row, 9> rows{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& row : rows) {
    if (file_name.ends_with(row.extension)) return row.type;
  }
  return "application/octet-stream";
}

namespace {
// Frees the decoder on every return path out of brotli_decompress, including the early failures.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t expected_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // A decoder that cannot be allocated yields none, like a corrupt stream.
  if (!state) return std::nullopt;

  // The decoder writes straight into the result; with the size known it fits at once, otherwise
  // the buffer doubles. (Small output chunks would make it copy through its own window buffer.)
  std::vector<std::uint8_t> out(expected_size > 0 ? expected_size + 1
                                                  : std::max<std::size_t>(64 * 1024, data.size() * 4));
  // With expected_size 1000 the buffer holds 1001 bytes. A stream longer than stated then shows up
  // on the first pass, either as SUCCESS with 1001 written or as NEEDS_MORE_OUTPUT past 1000,
  // without ever growing the buffer.
  std::size_t written = 0;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  for (;;) {
    // Both pointers are re-derived on each pass because the resize below may move the vector's
    // storage.
    std::uint8_t* next_out = out.data() + written;
    std::size_t avail_out = out.size() - written;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder advances next_out, so the bytes produced so far are measured from the buffer's
    // start.
    written = static_cast<std::size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build stored.
        if (avail_in != 0) return std::nullopt;
        if (expected_size > 0 && written != expected_size) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // When the size is known, output beyond it is rejected instead of the buffer being
        // doubled.
        if (expected_size > 0 && written > expected_size) return std::nullopt;
        out.resize(out.size() * 2);
        continue;
      // All input was consumed but the stream has not ended, so the data was cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

namespace {

// This is a linear scan, and on duplicate keys the earliest entry wins.
const Asset* find(AssetTable table, std::string_view key_without_slash) {
  for (const auto& asset : table) {
    std::string_view path = asset.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path == key_without_slash) return &asset;
  }
  return nullptr;
}

}  // namespace

std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view request_path) {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  // For example, "/" becomes "index.html", and "/docs" tries "docs", "docs.html",
  // "docs/index.html" and "index.html". An unknown path therefore gets the entry document, and its
  // path field reports that document's key.
  std::string base(path.empty() ? std::string_view("index.html") : path);

  const std::array<std::string, 4> candidates{base, base + ".html", base + "/index.html",
                                              std::string("index.html")};
  for (const auto& candidate : candidates) {
    const Asset* asset = find(table, candidate);
    if (asset == nullptr) continue;
    auto bytes = brotli_decompress(asset->compressed, asset->size);
    if (!bytes) continue;  // a corrupt entry is as good as none
    // The path is the table key with its leading "/", not the request path.
    return ServedAsset{std::move(*bytes), std::string(asset->content_type),
                       std::string(asset->path)};
  }
  return std::nullopt;
}

}  // namespace tavelo::config
