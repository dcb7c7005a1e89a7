/*
 * Tests the JSON helpers against fixed expected texts: Writer and AppendString escaping,
 * FormatFloat, Parse and ParseFirst errors and their byte offsets, case-blind member lookup
 * through Object, typed Decode range checks, and Indent layout. Each table-driven test loops over
 * cases and reports the failing input through the streamed message or SCOPED_TRACE.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kiv::base::json {
namespace {

TEST(JsonWriterTest, EscapesLikeTheWire) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"/", R"("/")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonWriterTest, FormatsFloatsTheGoWay) {
  struct Case {
    double value;
    int bits;
    std::string_view out;
  };
  // The thresholds are exact: 1e20 is still plain decimal but 1e21 switches to exponent form, and
  // 1e-6 is plain while 1e-7 is not. Width matters for the shortest form, so one third prints 8
  // digits at 32 bits and 16 at 64.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {1.5, 64, "1.5"},
      {0.1, 64, "0.1"},
      {100, 64, "100"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {-2.5e300, 64, "-2.5e+300"},
      {0.1f, 32, "0.1"},
      {1.0f / 3.0f, 32, "0.33333334"},
      {1.0 / 3.0, 64, "0.3333333333333333"},
      {1e-7f, 32, "1e-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.value, c.bits), c.out) << c.value;
  }
}

TEST(JsonWriterTest, WritesCompactRecordsInGivenOrder) {
  std::vector<std::string> tags = {"x", "y"};
  // Given out of order and with mixed case, so the expected text shows Map writing keys in byte
  // order: "B" (0x42) sorts before "a" (0x61).
  std::map<std::string, int> counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  // MemberOmitEmpty drops "", 0 and false but keeps true, and a null list pointer writes null
  // rather than []. The int64 minimum and uint64 maximum check that integers keep every digit.
  Writer w;
  w.BeginObject()
      .Member("Zed", 1)
      .Member("Name", "a<b")
      .MemberOmitEmpty("Empty", std::string())
      .MemberOmitEmpty("Zero", 0)
      .MemberOmitEmpty("False", false)
      .MemberOmitEmpty("Kept", true)
      .ListMember<std::string>("Absent", nullptr)
      .ListMember("Tags", &tags)
      .Member("Ratio", 0.25)
      .Member("Neg", int64_t{-9223372036854775807 - 1})
      .Member("Big", uint64_t{18446744073709551615u});
  w.Key("Counts").Map(counts);
  // Empty containers and null inside an array check that the writer places commas between siblings
  // and none inside an empty container.
  w.Key("Nested").BeginArray().BeginObject().EndObject().BeginArray().EndArray().Null().EndArray();
  w.Key("Raw").Raw(R"({"k":1})");
  w.EndObject();
  // err() is tested before the text, since a refused float still leaves text with 0 in its place.
  ASSERT_FALSE(w.err());
  EXPECT_EQ(w.str(),
            R"({"Zed":1,"Name":"a\u003cb","Kept":true,"Absent":null,"Tags":["x","y"],)"
            R"("Ratio":0.25,"Neg":-9223372036854775808,"Big":18446744073709551615,)"
            R"("Counts":{"B":3,"a":1,"b":2},"Nested":[{},[],null],"Raw":{"k":1}})");
}

TEST(JsonWriterTest, RefusesNonFiniteNumbers) {
  Writer w;
  w.BeginArray().Value(std::nan("")).Value(std::numeric_limits<double>::infinity()).EndArray();
  ASSERT_TRUE(w.err());
  // Only the first problem is kept, so the infinity written after NaN does not change the message.
  EXPECT_EQ(w.err().Text(), "json: unsupported value: nan");
}

TEST(JsonWriterTest, WrittenTextParsesBack) {
  const std::string text = "<&>\xE2\x80\xA8\x01\"\\ \xF0\x9F\x98\x80";
  Writer w;
  w.BeginObject().Member("T", text).Member("F", 0.1).EndObject();
  auto parsed = Parse(w.str());
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // The string must survive every escape unchanged, and 0.1 must compare exactly equal, which
  // holds because FormatFloat writes text that reads back as the same double.
  EXPECT_EQ((*parsed)["T"].get<std::string>(), text);
  EXPECT_EQ((*parsed)["F"].get<double>(), 0.1);
}

TEST(JsonReaderTest, ParseRefusesTrailingDataAndBadText) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // Byte offsets count from zero: in {"a":1}x the x is byte 7. Invalid UTF-8 is reported as such
  // even after a complete value, so that check takes priority over the trailing-data check. A byte
  // order mark fails at byte 0.
  const Case cases[] = {
      {R"({"a":1})", ""},
      {" \t\r\n{\"a\":1} \n\t\r", ""},
      {"[1,2]", ""},
      {"\"s\"", ""},
      {"null", ""},
      {R"({"a":1}x)", "json: invalid character at byte 7"},
      {R"({"a":1}{})", "json: invalid character at byte 7"},
      {"{} // c", "json: invalid character at byte 3"},
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {R"({"a":)", "json: unexpected end of JSON input"},
      {"{\"a\":\"\xFF\"}", "json: invalid UTF-8"},
      {"{\"a\":1}\xC0\x80", "json: invalid UTF-8"},
      {"\xEF\xBB\xBF{}", "json: invalid character at byte 0"},
      {"{'a':1}", "json: invalid character at byte 1"},
      {"[1,]", "json: invalid character at byte 3"},
      {"[1e400]", "json: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(JsonReaderTest, MembersMatchWithoutCaseAndTheLastInTheDocumentWins) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view want;  // empty: the value is left alone
  };
  // Only a non-empty want means the member is found. A null last member does not hide an earlier
  // match of another case, so "kept" survives, and the escaped non-ASCII first letter is expected
  // to match "KEY".
  const Case cases[] = {
      {R"({"name":"lower","NAME":"upper"})", "name", "upper"},
      {R"({"name":"lower","NAME":"upper"})", "NAME", "upper"},
      {R"({"NAME":"upper","name":"lower"})", "name", "lower"},
      {R"({"Name":"a","nAmE":"b","NAME":"c"})", "Name", "c"},
      {R"({"name":"1","Name":"2","name":"3"})", "name", "3"},
      {R"({"name":"1","Name":"2","name":"3"})", "Name", "3"},
      {R"({"name":"once","name":"twice"})", "name", "twice"},
      {R"({"\u212aey":"kelvin"})", "KEY", "kelvin"},
      {R"({"name":"kept","NAME":null})", "name", "kept"},
      {R"({"gone":null})", "gone", ""},
      {R"({"other":"x"})", "missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::string(c.name));
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    auto object = Object::From(*parsed);
    ASSERT_TRUE(object.ok());
    std::string s = "left alone";
    ASSERT_FALSE(object->Get(c.name, &s));
    EXPECT_EQ(s, c.want.empty() ? "left alone" : c.want);
    EXPECT_EQ(object->Has(c.name), !c.want.empty());
  }
  // Other members sit between the two spellings, so the later "kind" must win by document
  // position, not by adjacency.
  auto parsed = Parse(R"({"Kind":3,"b":1,"a":2,"kind":4,"c":3})");
  ASSERT_TRUE(parsed.ok());
  int kind = 0;
  ASSERT_FALSE(Object::From(*parsed)->Get("KIND", &kind));
  EXPECT_EQ(kind, 4);
  // Members keep the document's order; a repeated one stands where it last
  // occurs.
  auto repeated = Parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(repeated.ok());
  // dump shows "b" moved to its last occurrence, after "a", with only its last value.
  EXPECT_EQ(repeated->dump(), R"({"a":2,"b":3})");
}

TEST(JsonReaderTest, StringEscapesOfEveryKind) {
  struct Case {
    std::string_view text;
    std::string_view want;   // when accepted
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", ""},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC", ""},
      {R"("\u0000")", std::string_view("\0", 1), ""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      // A surrogate that is not half of a pair reads as U+FFFD.
      {R"("ab\ud83d")", "ab\xEF\xBF\xBD", ""},
      {R"("\ude00x")", "\xEF\xBF\xBDx", ""},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A", ""},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80", ""},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {R"("\uD83Dz")", "\xEF\xBF\xBDz", ""},
      // An escaped backslash before "ud83d" is no escape of a surrogate.
      {R"("\\ud83d")", "\\ud83d", ""},
      {R"("\x")", "", "json: invalid character at byte 2"},
      {R"("\u12")", "", "json: invalid character at byte 5"},
      {R"("\ud83")", "", "json: invalid character at byte 6"},
      {"\"a\tb\"", "", "json: invalid character at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = Parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(parsed->get<std::string>(), c.want);
  }
  // In a member name as in a value.
  auto parsed = Parse(R"({"k\udc00":"v\ud800"})");
  // Lone surrogates in member names are replaced too, so Get finds the name only when spelled with
  // the replacement bytes.
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  std::string s;
  ASSERT_FALSE(Object::From(*parsed)->Get("k\xEF\xBF\xBD", &s));
  EXPECT_EQ(s, "v\xEF\xBF\xBD");
}

TEST(JsonReaderTest, TypedGettersRefuseWrongTypesAndRanges) {
  auto parsed = Parse(R"({"s":"x","b":true,"i":300,"n":-1,"f":1.5,"e":1e2,)"
                      R"("huge":18446744073709551616,"max":18446744073709551615,)"
                      R"("o":{"k":1},"l":[1,2],"ls":["a",null]})");
  ASSERT_TRUE(parsed.ok());
  auto o = Object::From(*parsed);
  ASSERT_TRUE(o.ok());

  std::string s;
  EXPECT_EQ(o->Get("b", &s).Text(), "json: cannot unmarshal bool into member \"b\" of type string");
  EXPECT_EQ(o->Get("i", &s).Text(),
            "json: cannot unmarshal number into member \"i\" of type string");
  bool b = false;
  EXPECT_EQ(o->Get("s", &b).Text(), "json: cannot unmarshal string into member \"s\" of type bool");
  EXPECT_FALSE(o->Get("b", &b));
  EXPECT_TRUE(b);

  // A value out of range returns an error naming the number and the Go type, and leaves the target
  // unchanged (u8 stays 7).
  uint8_t u8 = 7;
  EXPECT_EQ(o->Get("i", &u8).Text(),
            "json: cannot unmarshal number 300 into member \"i\" of type uint8");
  EXPECT_EQ(u8, 7);
  uint16_t u16 = 0;
  EXPECT_FALSE(o->Get("i", &u16));
  EXPECT_EQ(u16, 300);
  uint32_t u32 = 0;
  EXPECT_EQ(o->Get("n", &u32).Text(),
            "json: cannot unmarshal number -1 into member \"n\" of type uint32");
  int8_t i8 = 0;
  EXPECT_FALSE(o->Get("n", &i8));
  EXPECT_EQ(i8, -1);
  int64_t i64 = 0;
  // int64 refuses any fraction, exponent form, or value beyond its range, even
  // 18446744073709551615, which uint64 accepts; 2^64 fits neither.
  EXPECT_TRUE(o->Get("f", &i64));
  EXPECT_TRUE(o->Get("e", &i64));  // an exponent is no integer
  EXPECT_TRUE(o->Get("huge", &i64));
  EXPECT_TRUE(o->Get("max", &i64));
  uint64_t u64 = 0;
  EXPECT_FALSE(o->Get("max", &u64));
  EXPECT_EQ(u64, 18446744073709551615u);
  EXPECT_TRUE(o->Get("huge", &u64));
  EXPECT_EQ(o->Get("o", &i64).Text(),
            "json: cannot unmarshal object into member \"o\" of type int64");

  // Integers decode into double, and exponent form into float, but strings into neither.
  double d = 0;
  EXPECT_FALSE(o->Get("f", &d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(o->Get("i", &d));
  EXPECT_EQ(d, 300);
  EXPECT_TRUE(o->Get("s", &d));
  float f = 0;
  EXPECT_FALSE(o->Get("e", &f));
  EXPECT_EQ(f, 100.0f);

  // "O" matches the member "o" and "K" matches "k", so case-blind lookup holds at every nesting
  // level.
  auto nested = o->GetObject("O");
  ASSERT_TRUE(nested.ok());
  int k = 0;
  EXPECT_FALSE(nested->Get("K", &k));
  EXPECT_EQ(k, 1);
  // A member that is present but not an object is refused, while an absent one views an empty
  // object.
  EXPECT_FALSE(o->GetObject("l").ok());
  EXPECT_TRUE(o->GetObject("absent").ok());

  // The null element of "ls" decodes as "", the zero value. Decode builds items in a local vector,
  // so a failure part way leaves the target list as it was.
  std::vector<int> list;
  EXPECT_FALSE(o->Get("l", &list));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  std::vector<std::string> texts;
  EXPECT_FALSE(o->Get("ls", &texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(o->Get("ls", &list));
  EXPECT_TRUE(o->Get("s", &list));

  // null is accepted as an empty object, but an array is refused.
  EXPECT_FALSE(Object::From(Json::array()).ok());
  EXPECT_TRUE(Object::From(Json()).ok());
}

TEST(JsonReaderTest, ParseFirstHandsBackWhatFollows) {
  struct Case {
    std::string_view text;
    std::string_view rest;
  };
  // rest begins immediately after the value with its white space kept, and braces inside a string
  // do not end the value early.
  const Case cases[] = {
      {R"({"a":"}{"} {})", " {}"},
      {R"( [1,[2]]x)", "x"},
      {R"("q\"x" y)", " y"},
      {"12 ", " "},
      {"true,", ","},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->rest, c.rest) << c.text;
  }
  EXPECT_EQ(ParseFirst(R"({"a":1)").error().Text(), "json: unexpected end of JSON input");
  EXPECT_EQ(ParseFirst("{\"a\":\"\xFF\"}").error().Text(), "json: invalid UTF-8");
}

TEST(JsonReaderTest, RefuseUnknownMatchesWithoutCase) {
  auto parsed = Parse(R"({"Known":1,"OTHER":2})");
  ASSERT_TRUE(parsed.ok());
  auto o = Object::From(*parsed);
  ASSERT_TRUE(o.ok());
  // Both names match without regard to case, and the error quotes the member's name as the
  // document spells it.
  EXPECT_FALSE(o->RefuseUnknown({"known", "other"}));
  EXPECT_EQ(o->RefuseUnknown({"Known"}).Text(), "json: unknown field \"OTHER\"");
}

TEST(JsonIndentTest, LaysOutLikeTwoSpaceIndentedGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Scalars and empty containers come back unchanged, no line feed is added at the end, and the
  // last case shows white space between tokens being dropped before layout.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"3", "3"},
      {"{\"a\":1}", "{\n  \"a\": 1\n}"},
      {"{\"a\":[],\"b\":{},\"c\":null}", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null\n}"},
      {"{\"v\":[{\"n\":\"x\"},2]}",
       "{\n  \"v\": [\n    {\n      \"n\": \"x\"\n    },\n    2\n  ]\n}"},
      // Strings are copied untouched, escapes and structural bytes included.
      {"{\"k\\\"{\":\"a, b: [c]\\\\\"}", "{\n  \"k\\\"{\": \"a, b: [c]\\\\\"\n}"},
      {" { \"a\" : [ 1 , 2 ] } ", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kiv::base::json
