#pragma once
// The page's files as stored inside the program: each entry keeps its bytes compressed with
// Brotli and is decompressed afresh for every request, so nothing decompressed stays in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::config {

struct Asset {
  std::string_view path;          // with its leading "/", e.g. "/index.html"
  std::string_view content_type;  // e.g. "text/html"
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // decompressed; 0 when unknown
};

// The Content-Security-Policy sent with every served asset. It fits the page as built: its
// scripts, styles, images and fonts from its own origin (styles also inline, as the component
// kit writes them; images and fonts also as data: addresses), no request to any other origin
// (the page reaches the network only through the native side), no plug-in objects, no frames,
// and no form that posts anywhere.
inline constexpr std::string_view asset_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "frame-src 'none'; child-src 'none'; worker-src 'self'; frame-ancestors 'none'; "
    "base-uri 'self'; form-action 'none'";

// A read-only table of assets; the entries' bytes live in static storage.
using AssetTable = std::span<const Asset>;

struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::string path;  // the table key that answered
};

// The content type the build gives a file by its name's extension.
std::string_view content_type_for(std::string_view file_name);

// Decompresses a whole Brotli stream; none when the stream is corrupt or truncated, or when
// `expected_size` (0: unknown) is given and the stream holds a different number of bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data,
                                                           std::size_t expected_size = 0);

// Answers a request path: one leading "/" dropped, "" taken as "index.html"; then the path, the
// path with ".html", the path with "/index.html", and "index.html" are tried in that order. An
// entry whose bytes do not decompress counts as absent. None only when no candidate answers
// (the entry document itself absent or corrupt).
std::optional<ServedAsset> serve_asset(AssetTable table, std::string_view request_path);

}  // namespace tavelo::config
