/*
 * Checks the asset table: each entry is a path, a content type, Brotli-compressed bytes and,
 * optionally, an expected size. serve_asset resolves a request to one entry and decompresses it.
 * An entry whose bytes fail to decompress, or whose output has the wrong size, counts as absent,
 * so the lookup falls back to "/index.html". If that entry document is also unusable, nothing is
 * served. The fixture builds a fresh table on each call to table(), so a test can edit assets_
 * first. brotli_decompress and content_type_for are also tested directly.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/assets.hpp"

namespace tavelo::config {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// Turns decoded bytes into a string so a failed comparison prints readable text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small table like the embedded one, with one entry whose bytes are not a Brotli stream.
class AssetTableTest : public ::testing::Test {
 protected:
  // These members are declared before assets_, so they are initialised first and already hold
  // their bytes when assets_ is built from them.
  std::vector<std::uint8_t> index_ = compress("<!doctype html><title>entry</title>");
  std::vector<std::uint8_t> script_ = compress("console.log('script');");
  std::vector<std::uint8_t> about_ = compress("<p>about</p>");
  std::vector<std::uint8_t> docs_ = compress("<p>docs</p>");
  // These bytes are not a valid stream, so this entry's decompression must fail.
  std::vector<std::uint8_t> corrupt_ = {0x1b, 0x4a, 0x00, 0xf8, 0xff, 0x07, 0x00, 0x13, 0x37};
  // No size is given here. The tests still expect these entries to be served, so an entry built
  // without a size is served without a size check.
  std::vector<Asset> assets_{
      {"/index.html", "text/html", index_},
      {"/assets/index-abc.js", "text/javascript", script_},
      {"/about.html", "text/html", about_},
      {"/docs/index.html", "text/html", docs_},
      {"/assets/broken.css", "text/css", corrupt_},
  };
  AssetTable table() const { return assets_; }
};

TEST_F(AssetTableTest, AnswersEachPathFromTheEntryTheLookupOrderFinds) {
  struct Case {
    std::string_view request;
    std::string_view answered_by;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/about", "/about.html"},              // path + ".html"
      {"/docs", "/docs/index.html"},          // path + "/index.html"
      {"/about.html", "/about.html"},
      {"/no/such/file.png", "/index.html"},   // unknown: the entry document
      {"/assets/index-ABC.js", "/index.html"},  // keys compare exactly
      {"//index.html", "/index.html"},        // only one "/" is dropped; "/index.html" is unknown
      {"/assets/broken.css", "/index.html"},  // corrupt counts as absent
  };
  // ASSERT stops at the first request that gets no answer, and the streamed request names the
  // failing case.
  for (const auto& c : cases) {
    auto served = serve_asset(table(), c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
  }
}

// The fallback keeps the entry document's own type, text/html, not a type derived from the
// requested path.
TEST_F(AssetTableTest, ServesTheDecompressedBytesWithTheEntrysType) {
  auto script = serve_asset(table(), "/assets/index-abc.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(text_of(script->bytes), "console.log('script');");
  EXPECT_EQ(script->content_type, "text/javascript");

  auto fallback = serve_asset(table(), "/missing");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(text_of(fallback->bytes), "<!doctype html><title>entry</title>");
  EXPECT_EQ(fallback->content_type, "text/html");
}

TEST_F(AssetTableTest, NothingAnswersWhenTheEntryDocumentItselfIsCorrupt) {
  // Swapping in the corrupt bytes leaves "/" and every unknown path with nothing to fall back to.
  // "/about" still resolves to its own entry.
  assets_[0].compressed = corrupt_;
  EXPECT_FALSE(serve_asset(table(), "/").has_value());
  EXPECT_FALSE(serve_asset(table(), "/missing").has_value());
  // Other entries are still served.
  EXPECT_TRUE(serve_asset(table(), "/about").has_value());
}

TEST_F(AssetTableTest, AnEntryThatDecompressesToAnotherSizeThanStoredIsCorrupt) {
  // "console.log('script');" is 22 bytes, so this size matches and the script is served as itself.
  assets_[1].size = 22;  // the script's real length
  EXPECT_EQ(serve_asset(table(), "/assets/index-abc.js")->path, "/assets/index-abc.js");
  // One byte short, one byte over and far over: each mismatch makes the entry corrupt, so the
  // request falls back to the entry document.
  for (std::size_t wrong : {21u, 23u, 1000u}) {
    assets_[1].size = wrong;
    EXPECT_EQ(serve_asset(table(), "/assets/index-abc.js")->path, "/index.html") << wrong;
  }
}

TEST(BrotliDecompress, RefusesTruncatedStreamsAndTrailingBytes) {
  // 10000 'x' plus "end" decompresses to 10003 bytes.
  auto whole = compress(std::string(10000, 'x') + "end");
  ASSERT_TRUE(brotli_decompress(whole).has_value());
  EXPECT_EQ(brotli_decompress(whole)->size(), 10003u);

  // Dropping the last two bytes cuts the stream short.
  std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());

  auto extra = whole;
  // A zero byte after a complete stream is refused, not ignored.
  extra.push_back(0x00);
  EXPECT_FALSE(brotli_decompress(extra).has_value());

  EXPECT_FALSE(brotli_decompress({}).has_value());
  // The second argument is an expected output size. A matching size does not rescue a truncated
  // stream, and an exact match passes.
  EXPECT_FALSE(brotli_decompress(truncated, 10003).has_value());
  EXPECT_EQ(brotli_decompress(whole, 10003)->size(), 10003u);
}

TEST(BrotliDecompress, DecompressesLargeOutputBeyondOneChunk) {
  std::string big;
  // Writes "0," up to "49999,", which comes to 288890 bytes of text.
  for (int i = 0; i < 50000; ++i) big += std::to_string(i) + ",";
  auto packed = compress(big);
  auto back = brotli_decompress(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), big);
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("assets/index-BDBZXDZV.css"), "text/css");
  EXPECT_EQ(content_type_for("assets/index-BjBn076c.js"), "text/javascript");
  EXPECT_EQ(content_type_for("logo.png"), "image/png");
  // An extension with no mapping gets the generic binary type.
  EXPECT_EQ(content_type_for("notes.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace tavelo::config
