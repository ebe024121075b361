/*
 * Tests the Record mapping, which binds a struct to JSON through a Record<T> specialization giving
 * a type name for messages, a tuple of named member pointers and optionally accepts_array.
 * decode_document parses text and fills the struct, refusing missing, duplicate or wrongly typed
 * fields with a message; to_json builds JSON back in declared field order and dump writes it
 * compactly. Three local structs cover required fields, std::optional members, lists, nested
 * records and the array form, and their defaulted operator== lets whole results be compared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

// Every member is declared as a plain field below, so each must be present in the object form;
// these defaults matter only where a test builds a Settings directly.
struct Settings {
  bool mic_enabled = true;
  bool system_audio_enabled = true;
  float mic_gain = 1.0f;
  float system_audio_gain = 1.0f;
  std::string backend_url;
  bool dev_direct_openai = false;
  // Defaulted equality compares members in order, which ArrayFormInFieldOrder uses to check a
  // whole decoded Settings at once.
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Tag {
  std::string code;
  // As an optional field, label may be absent or null and then stays std::nullopt.
  std::optional<std::string> label;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Item {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::uint64_t> count;
  // Declared with field_or_empty, so an absent key gives an empty list, yet null is still refused.
  std::vector<std::string> points;
  std::optional<Tag> tag;
  std::vector<Tag> tags;
  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace

namespace tavelo::json {

template <>
struct Record<Settings> {
  // The name appears in type and length errors, as in "expected struct AppSettings".
  static constexpr std::string_view name = "AppSettings";
  // Tuple order is the order of the array form, the order to_json writes keys, and the order in
  // which the first missing field is searched for.
  static constexpr auto fields =
      std::make_tuple(field("mic_enabled", &Settings::mic_enabled),
                      field("system_audio_enabled", &Settings::system_audio_enabled),
                      field("mic_gain", &Settings::mic_gain),
                      field("system_audio_gain", &Settings::system_audio_gain),
                      field("backend_url", &Settings::backend_url),
                      field("dev_direct_openai", &Settings::dev_direct_openai));
  // Allows the positional array form; Tag lacks this flag and refuses an array.
  static constexpr bool accepts_array = true;
};

template <>
struct Record<Tag> {
  static constexpr std::string_view name = "Tag";
  static constexpr auto fields =
      std::make_tuple(field("code", &Tag::code), field("label", &Tag::label));
};

template <>
struct Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(field("id", &Item::id), field("title", &Item::title),
                      field("count", &Item::count), field_or_empty("points", &Item::points),
                      field("tag", &Item::tag), field("tags", &Item::tags));
};

namespace {

constexpr const char* kSettings =
    R"({"mic_enabled":false,"system_audio_enabled":true,"mic_gain":0.1,)"
    R"("system_audio_gain":2,"backend_url":"http://127.0.0.1:1","dev_direct_openai":true})";

// Returns either the error sentence or "decoded: " with the re-encoded result, so a case that
// wrongly succeeds shows what it became in the failure output.
template <class T>
std::string error_of(std::string_view text) {
  auto r = decode_document<T>(text);
  if (r) return "decoded: " + dump(to_json(*r));
  return r.error().message;
}

TEST(Record, DecodesAllFieldsAndWritesThemBackInDeclaredOrder) {
  auto s = decode_document<Settings>(kSettings);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->mic_enabled);
  EXPECT_TRUE(s->system_audio_enabled);
  // The text 0.1 narrowed to float equals the float literal 0.1f.
  EXPECT_EQ(s->mic_gain, 0.1f);
  EXPECT_EQ(s->system_audio_gain, 2.0f);
  EXPECT_EQ(s->backend_url, "http://127.0.0.1:1");
  EXPECT_TRUE(s->dev_direct_openai);
  // The integer 2 comes back as 2.0 because the member is a float, and 0.1 stays 0.1 because
  // floats are written in their shortest form.
  EXPECT_EQ(
      dump(to_json(*s)),
      R"({"mic_enabled":false,"system_audio_enabled":true,"mic_gain":0.1,)"
      R"("system_audio_gain":2.0,"backend_url":"http://127.0.0.1:1","dev_direct_openai":true})");
}

TEST(Record, DefaultsWriteFloatsInShortestForm) {
  Settings s;
  s.backend_url = "https://x";
  EXPECT_EQ(dump(to_json(s)),
            R"({"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1.0,)"
            R"("system_audio_gain":1.0,"backend_url":"https://x","dev_direct_openai":false})");
}

// Unknown keys, even repeated ones or those differing only in case from a declared name, are
// skipped without error and do not appear in the output.
TEST(Record, UndeclaredKeysAreDroppedAndMayRepeat) {
  auto s = decode_document<Settings>(
      R"({"extra":1,"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1,"extra":[{}],)"
      R"("system_audio_gain":1,"backend_url":"u","Mic_Enabled":"case differs","dev_direct_openai":false})");
  ASSERT_TRUE(s) << s.error().message;
  const std::string out = dump(to_json(*s));
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_EQ(out.find("Mic_Enabled"), std::string::npos);
}

TEST(Record, RefusalsOfTheObjectForm) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Member errors are raised while walking the object, so a wrongly typed member wins over the
  // fields that are still missing, as with the lone null flag. An empty object names mic_enabled,
  // the first declared field. Scalars of any kind are refused with the record's name.
  const Case cases[] = {
      {"{}", "missing field `mic_enabled`"},
      // The first missing field in declared order is named.
      {R"({"mic_enabled":true,"system_audio_enabled":true,"backend_url":"u"})",
       "missing field `mic_gain`"},
      {R"({"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1,"system_audio_gain":1,)"
       R"("backend_url":"u"})",
       "missing field `dev_direct_openai`"},
      // Keys are matched exactly.
      {R"({"MIC_ENABLED":true,"system_audio_enabled":true,"mic_gain":1,"system_audio_gain":1,)"
       R"("backend_url":"u","dev_direct_openai":false})",
       "missing field `mic_enabled`"},
      {R"({"mic_enabled":true,"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1,)"
       R"("system_audio_gain":1,"backend_url":"u","dev_direct_openai":false})",
       "duplicate field `mic_enabled`"},
      // A repeat is refused even when both values are valid, and before its value is looked at.
      {R"({"backend_url":"a","mic_enabled":true,"backend_url":5})",
       "duplicate field `backend_url`"},
      // Member errors come out in document order, unchanged.
      {R"({"mic_gain":"1","mic_enabled":1})", R"(invalid type: string "1", expected f32)"},
      {R"({"mic_enabled":1,"mic_enabled":true})", "invalid type: integer `1`, expected a boolean"},
      {R"({"dev_direct_openai":null})", "invalid type: null, expected a boolean"},
      {"5", "invalid type: integer `5`, expected struct AppSettings"},
      {"null", "invalid type: null, expected struct AppSettings"},
      {R"("settings")", R"(invalid type: string "settings", expected struct AppSettings)"},
  };
  // error_of yields the whole sentence, so a case that wrongly decodes also fails, showing the
  // decoded JSON.
  for (const auto& c : cases) EXPECT_EQ(error_of<Settings>(c.text), c.message) << c.text;
}

TEST(Record, ArrayFormInFieldOrder) {
  // Elements bind to fields by position: the two flags, the two gains, the URL, then the last
  // flag.
  auto s = decode_document<Settings>(R"([false,true,0.5,1.5,"u",true])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (Settings{false, true, 0.5f, 1.5f, "u", true}));

  struct Case {
    std::string text;
    std::string message;
  };
  // The length must equal the field count of 6, whether short or long, and the message gives the
  // count found; so [false,"x"] fails on its second element, not on its length of 2.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct AppSettings with 6 elements"},
      {R"([false,true,0.5,1.5,"u"])",
       "invalid length 5, expected struct AppSettings with 6 elements"},
      {R"([false,true,0.5,1.5,"u",true,1])",
       "invalid length 7, expected struct AppSettings with 6 elements"},
      // Elements are checked in order before the length.
      {R"([false,"x"])", R"(invalid type: string "x", expected a boolean)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Settings>(c.text), c.message) << c.text;
}

TEST(Record, ArrayFormOnlyWhereDeclared) {
  // Without accepts_array an array is refused as a whole and described only as a sequence.
  EXPECT_EQ(error_of<Tag>(R"(["a","b"])"), "invalid type: sequence, expected struct Tag");
}

TEST(Record, OptionalFieldsAbsentNullOrSet) {
  auto absent = decode_document<Item>(R"({"id":"1","tags":[]})");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(absent->title, std::nullopt);
  EXPECT_EQ(absent->count, std::nullopt);
  EXPECT_EQ(absent->tag, std::nullopt);

  auto null = decode_document<Item>(R"({"id":"1","title":null,"count":null,"tag":null,"tags":[]})");
  ASSERT_TRUE(null) << null.error().message;
  // Explicit null and an absent key decode to the same Item.
  EXPECT_EQ(*null, *absent);

  auto set = decode_document<Item>(
      R"({"id":"1","title":"T","count":7,"tag":{"code":"c"},"tags":[{"code":"d","label":"L"}]})");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->title, "T");
  EXPECT_EQ(set->count, 7u);
  ASSERT_TRUE(set->tag);
  EXPECT_EQ(set->tag->code, "c");
  EXPECT_EQ(set->tag->label, std::nullopt);
  ASSERT_EQ(set->tags.size(), 1u);
  EXPECT_EQ(set->tags[0].label, "L");

  // An optional unsigned field still checks range: a negative integer is an invalid value, not an
  // invalid type.
  EXPECT_EQ(error_of<Item>(R"({"id":"1","count":-3,"tags":[]})"),
            "invalid value: integer `-3`, expected u64");
  // tags is a plain vector field, and null is refused for it just as for points below.
  EXPECT_EQ(error_of<Item>(R"({"id":"1","tags":null})"), "invalid type: null, expected a sequence");
  // Optional members do not relax the rest: id is still required.
  EXPECT_EQ(error_of<Item>(R"({"tags":[]})"), "missing field `id`");
}

TEST(Record, EmptyWhenAbsentListRefusesNull) {
  auto absent = decode_document<Item>(R"({"id":"1","tags":[]})");
  ASSERT_TRUE(absent) << absent.error().message;
  // points was not in the text and comes back empty.
  EXPECT_TRUE(absent->points.empty());

  auto given = decode_document<Item>(R"({"id":"1","points":["a","b"],"tags":[]})");
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->points, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(error_of<Item>(R"({"id":"1","points":null,"tags":[]})"),
            "invalid type: null, expected a sequence");
  // An element of the wrong kind is reported with the element's expected type, not the list's.
  EXPECT_EQ(error_of<Item>(R"({"id":"1","points":[1],"tags":[]})"),
            "invalid type: integer `1`, expected a string");
}

TEST(Record, NestedRecordsFollowTheSameRules) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Nested objects get the same duplicate, missing and type checks, and an inner error is passed
  // up unchanged, with no path to where it occurred.
  const Case cases[] = {
      {R"({"id":"1","tag":{"code":"a","code":"b"},"tags":[]})", "duplicate field `code`"},
      {R"({"id":"1","tags":[{"code":"a"},{"code":"b","label":"x","label":"y"}]})",
       "duplicate field `label`"},
      {R"({"id":"1","tag":{},"tags":[]})", "missing field `code`"},
      {R"({"id":"1","tags":[{"code":"a"},7]})", "invalid type: integer `7`, expected struct Tag"},
      {R"({"id":"1","tag":{"code":true},"tags":[]})",
       "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Item>(c.text), c.message) << c.text;
}

TEST(Record, EncodesAbsentValuesAsNullInDeclaredOrder) {
  // The designated initializers leave title, count, points and tag at their empty defaults.
  Item item{.id = "s1", .tags = {Tag{"c", std::nullopt}}};
  // Absent optionals are written as null rather than left out, and the empty points list as [].
  EXPECT_EQ(dump(to_json(item)), R"({"id":"s1","title":null,"count":null,"points":[],"tag":null,)"
                                 R"("tags":[{"code":"c","label":null}]})");

  // Aggregate initialization follows member order: id, title, count, points, tag, tags.
  Item full{"s2", "T", 3, {"p"}, Tag{"a", "b"}, {}};
  // Encoding and decoding again must give back an equal Item, nested Tag included.
  auto back = decode_document<Item>(dump(to_json(full)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);
}

TEST(Record, FloatMembersRoundTripThroughTheirShortestText) {
  // Besides common fractions, the list holds the largest finite float and the smallest normal
  // float, limits where an imprecise text would fail to read back to the same float.
  for (float f : {0.1f, 0.3f, 1.0f, 1e-7f, 123456.789f, 3.4028235e38f, 1.17549435e-38f}) {
    Settings s;
    s.mic_gain = f;
    auto back = decode_document<Settings>(dump(to_json(s)));
    ASSERT_TRUE(back) << back.error().message;
    // Exact equality: the written text must read back to the very same float value.
    EXPECT_EQ(back->mic_gain, f);
  }
}

}  // namespace
}  // namespace tavelo::json
