/*
 * Checks a JSON parser that keeps object members in source order and keeps each number's source
 * text, and that reports syntax errors with a line and column. It also checks Fields, a view over
 * a parsed object limited to a list of known keys. Its typed accessors either return a value, fall
 * back to a default, or return a message naming the problem and its position.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace qvx::util::json;

TEST(Json, ParsesValuesKeepingMemberOrder) {
  auto v = parse(R"( {"b": [1, -2.5e3, "x\u00e9\ud83d\ude00"], "a": {"n": null, "t": true}} )");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].first, "b");
  // Numbers keep their literal text, so "-2.5e3" is not normalised to -2500.
  EXPECT_EQ(v->members[0].second.items[1].text, "-2.5e3");
  EXPECT_EQ(v->members[0].second.items[2].text, "x\u00e9\U0001F600");
  EXPECT_TRUE(v->members[1].second.members[1].second.boolean);
}

TEST(Json, SyntaxErrorsCarryPosition) {
  struct Case { const char* in; const char* err; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1,]", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error(), c.err) << c.in;
  }
  // 200 open brackets exceed the nesting limit, so only the message text is matched and not its
  // position.
  std::string deep(200, '[');
  EXPECT_NE(parse(deep).error().find("recursion limit exceeded"), std::string::npos);
}

TEST(Json, FieldsReportRecordErrors) {
  // Variant names match case-sensitively, so "Full" is rejected; when "mode" is absent, index 0
  // ("off") is used.
  constexpr std::string_view modes[] = {"off", "split", "full"};
  struct Case { const char* in; std::string err; };
  const Case cases[] = {
      {R"({})", "missing field `dir` at line 1 column 2"},
      {R"({"dir":"a","dir":"b"})", "duplicate field `dir` at line 1 column 20"},
      {R"({"dir":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"dir":"x","mode":"Full"})", "unknown variant `Full`, expected one of `off`, `split`, `full` at line 1 column 24"},
      {R"({"dir":"x","n":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"dir":"x","n":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"dir":"x","on":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    // The accessors are tried in order, and only the first failure is kept, so each case is built
    // to fail at exactly one stage.
    auto f = Fields::of(*v, {"dir", "mode", "n", "on"});
    std::string err;
    if (!f) {
      err = f.error();
    } else if (auto d = f->string("dir"); !d) {
      err = d.error();
    } else if (auto m = f->variant_or("mode", modes, 0); !m) {
      err = m.error();
    } else if (auto n = f->u64_or("n", 0); !n) {
      err = n.error();
    } else if (auto b = f->boolean_or("on", false); !b) {
      err = b.error();
    }
    EXPECT_EQ(err, c.err) << c.in;
  }
}

// Keys outside the known list are ignored, even when they repeat, whereas a repeated known key
// such as dir is an error.
TEST(Json, UnknownKeysAreSkippedEvenWhenRepeated) {
  auto v = parse(R"({"x":1,"x":[],"dir":"d","tier":null})");
  auto f = Fields::of(*v, {"dir", "tier"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->string("dir"), "d");
  // A null value for an optional string gives an empty optional rather than an error.
  EXPECT_FALSE(f->opt_string("tier")->has_value());
}
