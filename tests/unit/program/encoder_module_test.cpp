// The screenshot encoder module as the program loads it: the first candidate that exists is
// used, and a module that is missing or is no module gives a sentence naming the file.
#include "app/program/encoder_module.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavelo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class EncoderModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavelo-encoder-module-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EncoderModuleTest, TheFirstModuleThatExistsEncodesAJpeg) {
  auto encoder = load_encoder_module({dir_ / "absent.so", TAVELO_ENCODER_MODULE});
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  audio::RgbaImage image{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
  auto jpeg = (*encoder)->encode_jpeg(image, 2, 1, 80);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

TEST_F(EncoderModuleTest, NoModuleAnywhereNamesEveryPlaceLookedAt) {
  auto encoder = load_encoder_module({dir_ / "a.so", dir_ / "lib" / "b.so"});
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error(), "cannot find the image encoder: " + (dir_ / "a.so").string() +
                                 " is missing; " + (dir_ / "lib" / "b.so").string() +
                                 " is missing");
}

TEST_F(EncoderModuleTest, AFileThatIsNoModuleIsNamedWithTheLoadersReason) {
  fs::path fake = dir_ / "tavelo-jpeg-encoder.so";
  std::ofstream(fake) << "not a shared object";
  // Found first, so the real module behind it is not tried.
  auto encoder = load_encoder_module({fake, TAVELO_ENCODER_MODULE});
  ASSERT_FALSE(encoder.has_value());
  EXPECT_THAT(encoder.error(), HasSubstr("cannot load the image encoder " + fake.string() + ": "));
}

}  // namespace
}  // namespace tavelo::app
