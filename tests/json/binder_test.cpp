/*
 * Checks that the JSON binder gives the expected values or error text for a table of bodies,
 * however a body is cut into chunks. cases() is the shared table: one test sends its rows through
 * bindAndValidate, another through Binder by way of bindInChunks, which keeps the order feed,
 * finish, validate. Bound values land in an EnvironmentData reached through bindingTargets, so
 * that object has to outlive the binder. Further tests cover the rounding of numbers, the moment
 * at which the binder reports Done or Failed, the kinds of error and the length of the error
 * reply.
 */
#include "platform/json/binder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/json/encode.hpp"
#include "src/environment_data.hpp"

namespace {

using namespace std::string_literals;

// Zero counts as missing under this rule, so a body with "t": 0 gives this line too.
const std::string kTempLine =
    "Key: 'EnvironmentData.Temp' Error:Field validation for 'Temp' failed on the 'required' tag";
const std::string kHumidityLine =
    "Key: 'EnvironmentData.Humidity' Error:Field validation for 'Humidity' failed on the 'required' tag";
const std::string kBothLines = kTempLine + "\n" + kHumidityLine;

// key is the record's own spelling, not the body's: a body with "T": "x" is still reported under
// EnvironmentData.t.
std::string fieldError(const std::string& found, char key) {
  return "json: cannot unmarshal " + found + " into record field EnvironmentData." + key + " of type double";
}
std::string topError(const std::string& found) {
  return "json: cannot unmarshal " + found + " into value of type EnvironmentData";
}
std::string syntaxError(const std::string& shown, const std::string& place) {
  return "invalid character '" + shown + "' " + place;
}

// A body whose member "x" makes the whole value `levels` deep.
std::string nested(int levels, bool arrays) {
  // The outer object is level one, so the loops add levels - 1 containers: nested(3, true) ends in
  // "x":[[null]]}. t and h are valid, so depth alone decides: 10000 levels bind, and 10001 fail at
  // the opening bracket or brace that goes too deep.
  std::string body = R"({"t":1,"h":2,"x":)";
  for (int i = 1; i < levels; ++i) body += arrays ? "[" : R"({"x":)";
  body += "null";
  for (int i = 1; i < levels; ++i) body += arrays ? "]" : "}";
  return body + "}";
}

struct Case {
  std::string body;
  std::string error;      // empty: bound and valid
  double t = 0, h = 0;    // checked when bound and valid
  std::string reply = {};  // exact 400 body, where escaping matters
};

std::vector<Case> cases() {
  // 2100 digits, far beyond the range of a double; the error must quote the literal in full.
  const std::string longNumber = "1" + std::string(2099, '0');
  // A syntax error beats a wrong kind met earlier, because the rest of the value is scanned before
  // the kind is reported. Among wrong kinds the first in the body is kept, even if a later
  // duplicate is valid. In 01 the zero is a complete number, so the 1 fails as a byte after the
  // pair. A byte from 0x80 up is shown as the character with that code, which turns the first byte
  // of a UTF-8 byte order mark into ï; unprintable ones are escaped.
  return {
      // Bound and valid.
      {R"({"t": 21.5, "h": 40})", "", 21.5, 40},
      {R"({"T": 21.5, "H": 40})", "", 21.5, 40},
      {R"({"\u0074": 1, "\u0048": 2})", "", 1, 2},
      {"\n{ \"t\" : 1E2 ,\r\n \"h\"\t: 2.5e-3 }", "", 100, 0.0025},
      {R"({"t": -0.5e+1, "h": 12345678901234567890})", "", -5, 12345678901234567890.0},
      {R"({"t": 5e-324, "h": 40})", "", 5e-324, 40},
      {R"({"t": 1.7976931348623157e308, "h": 0.0000001})", "", 1.7976931348623157e308, 1e-7},
      {R"({"t": 21.5, "t": null, "h": 40})", "", 21.5, 40},
      {R"({"t": 1, "t": 2, "h": 3})", "", 2, 3},
      {R"({"x": {"t": "no"}, "t": 1, "y": [true, "s", {"a": null}, -1e999], "h": 2})", "", 1, 2},
      {R"({"th": "x", "\u0174": "x", "\u0068\u0068": 0, "tttttttttttttttttttt": [], "\ud83d\ude00": {}, "\u0074x": 0, "t": 1, "h": 2})", "", 1, 2},
      {R"({"t": 21.5, "h": 40}}}})", "", 21.5, 40},
      {R"({"t": 21.5, "h": 40}{"t": 0})", "", 21.5, 40},
      {"{\"t\":1,\"h\":2} trailing \xff\x01 [", "", 1, 2},
      {nested(10000, true), "", 1, 2},
      {nested(10000, false), "", 1, 2},

      // Missing fields.
      {R"({"Temp": 21.5, "Humidity": 40})", kBothLines, 0, 0,
       R"({"error":"Key: 'EnvironmentData.Temp' Error:Field validation for 'Temp' failed on the 'required' tag\nKey: 'EnvironmentData.Humidity' Error:Field validation for 'Humidity' failed on the 'required' tag"})"},
      {R"({"t": 0, "h": 40})", kTempLine, 0, 0,
       R"({"error":"Key: 'EnvironmentData.Temp' Error:Field validation for 'Temp' failed on the 'required' tag"})"},
      {R"({"t": -0.0, "h": 40})", kTempLine},
      {R"({"t": 1e-400, "h": 40})", kTempLine},
      {R"({"t": 5, "t": -2.4703282292062327e-324, "h": 40})", kTempLine},
      {R"({"t": 21.5})", kHumidityLine, 0, 0,
       R"({"error":"Key: 'EnvironmentData.Humidity' Error:Field validation for 'Humidity' failed on the 'required' tag"})"},
      {R"({"\t": 1, "h": 2})", kTempLine},
      {R"({"t": null, "h": null})", kBothLines},
      {"{}", kBothLines},
      {" null ", kBothLines},
      {"nullx", kBothLines},

      // The body ends too soon.
      {"", "EOF", 0, 0, R"({"error":"EOF"})"},
      {" \t\r\n\n ", "EOF"},
      {"{", "unexpected EOF", 0, 0, R"({"error":"unexpected EOF"})"},
      {R"({"t": 2)", "unexpected EOF"},
      {R"({"t": "x")", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {R"("abc\u00)", "unexpected EOF"},
      {"[[]", "unexpected EOF"},

      // Wrong kinds: the first in the body is reported, after the whole value.
      {R"({"t": "x", "t": 21.5, "h": 40})", fieldError("string", 't')},
      {R"({"T": "x", "h": 1})", fieldError("string", 't')},
      {R"({"h": "x", "t": true})", fieldError("string", 'h')},
      {R"({"t": false, "h": 1})", fieldError("bool", 't')},
      {R"({"t": [1, "x"], "h": 1})", fieldError("array", 't')},
      {R"({"H": {"t": "x"}, "t": 1})", fieldError("object", 'h')},
      {R"({"t": 1e400, "h": 40})", fieldError("number 1e400", 't')},
      {R"({"h": -1.5E+400, "t": 1})", fieldError("number -1.5E+400", 'h')},
      {R"({"t": )" + longNumber + "}", fieldError("number " + longNumber, 't')},
      {"[1, 2]", topError("array")},
      {R"([{"t": "x"}])", topError("array")},
      {"42", topError("number")},
      {"42x", topError("number")},
      {"1e400", topError("number")},
      {R"("s")", topError("string")},
      {"true", topError("bool")},
      {"false ", topError("bool")},

      // A syntax error anywhere wins over a wrong kind.
      {R"({"t": "x", "h": 1,})", syntaxError("}", "looking for beginning of object key string")},
      {"[1,]", syntaxError("]", "looking for beginning of value")},

      // Each place a byte can break the grammar.
      {"<p>", syntaxError("<", "looking for beginning of value"), 0, 0,
       R"({"error":"invalid character '\u003c' looking for beginning of value"})"},
      {"\xEF\xBB\xBF{}", syntaxError("ï", "looking for beginning of value")},
      {R"({"t": +1})", syntaxError("+", "looking for beginning of value")},
      {R"({"t": .5})", syntaxError(".", "looking for beginning of value")},
      {R"({"t": NaN})", syntaxError("N", "looking for beginning of value")},
      {R"({"t":})", syntaxError("}", "looking for beginning of value")},
      {"[}", syntaxError("}", "looking for beginning of value")},
      {R"({"t": 21.5, "h": 40,})", syntaxError("}", "looking for beginning of object key string")},
      {"{'t': 1}", syntaxError("\\'", "looking for beginning of object key string"), 0, 0,
       R"({"error":"invalid character '\\'' looking for beginning of object key string"})"},
      {"{1: 2}", syntaxError("1", "looking for beginning of object key string")},
      {R"({\})", syntaxError("\\\\", "looking for beginning of object key string"), 0, 0,
       R"({"error":"invalid character '\\\\' looking for beginning of object key string"})"},
      {R"({"t" 1})", syntaxError("1", "after object key")},
      {R"({"t": 01, "h": 1})", syntaxError("1", "after object key:value pair")},
      {R"({"t": 1 "h": 2})", syntaxError("\"", "after object key:value pair"), 0, 0,
       R"({"error":"invalid character '\"' after object key:value pair"})"},
      {R"({"t": truex})", syntaxError("x", "after object key:value pair")},
      {"[1 2]", syntaxError("2", "after array element")},
      {R"({"x": "\q"})", syntaxError("q", "in string escape code")},
      {R"({"x": "\u12g4"})", syntaxError("g", "in \\u hexadecimal character escape")},
      {R"({"t": -a})", syntaxError("a", "in numeric literal")},
      {R"({"t": 1.})", syntaxError("}", "after decimal point in numeric literal")},
      {R"({"t": 1e})", syntaxError("}", "in exponent of numeric literal")},
      {R"({"t": 1E-x})", syntaxError("x", "in exponent of numeric literal")},
      {"tx", syntaxError("x", "in literal true (expecting 'r')")},
      {"trx", syntaxError("x", "in literal true (expecting 'u')")},
      {R"({"t": tru})", syntaxError("}", "in literal true (expecting 'e')")},
      {"fx", syntaxError("x", "in literal false (expecting 'a')")},
      {"fax", syntaxError("x", "in literal false (expecting 'l')")},
      {"falx", syntaxError("x", "in literal false (expecting 's')")},
      {"falsx", syntaxError("x", "in literal false (expecting 'e')")},
      {"nx", syntaxError("x", "in literal null (expecting 'u')")},
      {"nux", syntaxError("x", "in literal null (expecting 'l')")},
      {"nulx", syntaxError("x", "in literal null (expecting 'l')")},
      {nested(10001, true), syntaxError("[", "exceeded max depth")},
      {nested(10001, false), syntaxError("{", "exceeded max depth")},

      // How each kind of byte is shown.
      {"{\"x\": \"\x07\"}", syntaxError("\\a", "in string literal")},
      {"{\"x\": \"\x08\"}", syntaxError("\\b", "in string literal")},
      {"{\"x\": \"\t\"}", syntaxError("\\t", "in string literal"), 0, 0,
       R"({"error":"invalid character '\\t' in string literal"})"},
      {"{\"x\": \"\n\"}", syntaxError("\\n", "in string literal")},
      {"{\"x\": \"\x0b\"}", syntaxError("\\v", "in string literal")},
      {"{\"x\": \"\x0c\"}", syntaxError("\\f", "in string literal")},
      {"{\"x\": \"\r\"}", syntaxError("\\r", "in string literal")},
      {"{\"x\": \"\0\"}"s, syntaxError("\\x00", "in string literal")},
      {"\x1f", syntaxError("\\x1f", "looking for beginning of value")},
      {"\x7f", syntaxError("\\u007f", "looking for beginning of value")},
      {"\x80", syntaxError("\\u0080", "looking for beginning of value")},
      {"\xa0", syntaxError("\\u00a0", "looking for beginning of value")},
      {"\xad", syntaxError("\\u00ad", "looking for beginning of value")},
      {"\xa1", syntaxError("¡", "looking for beginning of value")},
      {"\xff", syntaxError("ÿ", "looking for beginning of value")},
      {"~", syntaxError("~", "looking for beginning of value")},
  };
}

// Carries the bound values for failing bodies too, so comparing two outcomes also catches a split
// that changes what was stored before the error.
struct Outcome {
  std::string error;
  double t, h;
  bool operator==(const Outcome&) const = default;
};

// Binds body fed in chunks of the sizes nextSize() gives; stops feeding once
// the binder no longer asks for more, as a reader of the body would.
template <class Sizes>
Outcome bindInChunks(std::string_view body, Sizes nextSize) {
  EnvironmentData data;
  json::Binder binder(kEnvironmentDataRecord, bindingTargets(data));
  for (std::size_t at = 0; at < body.size();) {
    // Cuts the chunk to what is left, so a nextSize() of std::size_t(-1) means the whole body.
    // Sizes must be at least 1, or at would not advance.
    const std::size_t n = std::min(nextSize(), body.size() - at);
    if (binder.feed(body.substr(at, n)) != json::Status::NeedMore) break;
    at += n;
  }
  // Needed whatever the last status was: it hands out the error, tells an empty body (EOF) from
  // one cut short (unexpected EOF), and settles a top-level number that no further byte has ended.
  auto result = binder.finish();
  // Runs after a successful bind alone, so a binding error is not replaced by the missing fields
  // it leaves behind.
  if (result) result = json::validate(kEnvironmentDataRecord, bindingTargets(data));
  return {result ? "" : result.error().text, data.Temp, data.Humidity};
}

// Keeps traces readable, as the nested bodies run to tens of thousands of bytes.
std::string shown(const std::string& body) { return body.size() > 60 ? body.substr(0, 60) + "..." : body; }

TEST(Binder, BodiesGiveTheirOutcome) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(shown(c.body));
    EnvironmentData data;
    const auto result = json::bindAndValidate(c.body, kEnvironmentDataRecord, bindingTargets(data));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text;
      // Exact equality is meant: the expected literal and the bound number must both be the double
      // nearest to the same decimal.
      EXPECT_EQ(data.Temp, c.t);
      EXPECT_EQ(data.Humidity, c.h);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.error);
      if (!c.reply.empty()) {
        EXPECT_EQ(json::errorObject(result.error().text), c.reply);
      }
    }
  }
}

TEST(Binder, EverySplitGivesTheSameOutcome) {
  std::mt19937 random(20240611);
  for (const Case& c : cases()) {
    SCOPED_TRACE(shown(c.body));
    const Outcome whole = bindInChunks(c.body, [] { return std::size_t(-1); });
    EXPECT_EQ(whole.error, c.error);
    // Chunks of one byte put a boundary inside each key, escape, number and literal longer than a
    // byte.
    EXPECT_EQ(bindInChunks(c.body, [] { return std::size_t(1); }), whole);
    for (int round = 0; round < 5; ++round) {
      // The 1 added to the upper bound keeps the range valid for short bodies: with an empty one
      // it is 1 to 1, where a bare third would give 0, below the lower bound.
      std::uniform_int_distribution<std::size_t> size(1, 1 + c.body.size() / 3);
      EXPECT_EQ(bindInChunks(c.body, [&] { return size(random); }), whole);
    }
  }
}

// Every number bound to a field is the double nearest to its literal, a tie
// going to the even one: hard cases against their exact values (hexadecimal
// literals, exact by construction), random ones against the C library's strtod.
TEST(Binder, NumbersConvertToTheNearestDouble) {
  // Returns the bits instead of the double, so the comparison is exact to the last place and tells
  // -0 from 0. The literal must not round to zero, or validation would reject the body.
  const auto bound = [](const std::string& literal) {
    EnvironmentData data;
    const auto result =
        json::bindAndValidate(R"({"h": 1, "t": )" + literal + "}", kEnvironmentDataRecord, bindingTargets(data));
    EXPECT_TRUE(result) << literal;
    return std::bit_cast<std::uint64_t>(data.Temp);
  };
  // 9007199254740993 is 2^53 + 1, midway between 2^53 and 2^53 + 2, and goes to 2^53, whose last
  // mantissa bit is 0; 9007199254740995 is midway between 2^53 + 2 and 2^53 + 4 and goes up to the
  // latter for the same reason. The last row is just over half the smallest subnormal and rounds
  // up to it, whereas the literal ending in 7 in cases() is just under half and becomes zero.
  const std::pair<std::string, double> exact[] = {
      {"0.1", 0x1.999999999999ap-4},
      {"4.35", 0x1.1666666666666p+2},
      {"-2.5e-3", -0x1.47ae147ae147bp-9},
      {"0.30000000000000004", 0x1.3333333333334p-2},
      {"1e22", 0x1.0f0cf064dd592p+73},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"1e-22", 0x1.e392010175ee6p-74},
      {"0.000000000000000000001", 0x1.2e3b40a0e9b4fp-70},
      {"123456789012345678", 0x1.b69b4ba630f35p+56},
      // halfway between two doubles: the even one
      {"9007199254740993", 0x1p+53},
      {"9007199254740995", 0x1.0000000000002p+53},
      {"4503599627370496.5", 0x1p+52},
      {"4503599627370497.5", 0x1.0000000000002p+52},
      {"1.00000000000000011102230246251565404236316680908203125", 0x1p+0},
      // just past halfway, seen only in the last of many digits
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
      // the largest double, and a literal above it that still rounds down to it
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
      // either side of the smallest normal double, and the smallest subnormal
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"2.2250738585072012e-308", 0x1p-1022},
      {"4.9406564584124654e-324", 0x0.0000000000001p-1022},
      {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
  };
  for (const auto& [literal, value] : exact) EXPECT_EQ(bound(literal), std::bit_cast<std::uint64_t>(value)) << literal;

  std::mt19937 random(7);
  const auto digits = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string literal = random() % 4 == 0 ? "-" : "";
    // A first digit from 1 to 9 keeps the literal valid, as JSON forbids a leading zero, and keeps
    // the value from being zero, which validation would refuse.
    literal += std::to_string(1 + random() % 9) + digits(random() % 20);
    // At least one digit, since the grammar rejects a point with nothing after it.
    if (random() % 2) literal += "." + digits(1 + random() % 20);
    // Exponents stay within -39 to 39, so magnitudes lie between 1e-39 and 1e59, clear of overflow
    // and underflow.
    if (random() % 2) literal += (random() % 2 ? "e-" : "e") + std::to_string(random() % 40);
    EXPECT_EQ(bound(literal), std::bit_cast<std::uint64_t>(std::strtod(literal.c_str(), nullptr))) << literal;
  }
}

// Done comes with the closing brace, not at the end of input; a later feed changes neither the
// status nor the values.
TEST(Binder, ReportsDoneWhereTheValueEnds) {
  EnvironmentData data;
  json::Binder binder(kEnvironmentDataRecord, bindingTargets(data));
  EXPECT_EQ(binder.feed(R"({"t": 1, )"), json::Status::NeedMore);
  EXPECT_EQ(binder.feed(R"("h": 2})"), json::Status::Done);
  EXPECT_EQ(binder.feed("garbage"), json::Status::Done);
  EXPECT_TRUE(binder.finish());
  EXPECT_EQ(data.Temp, 1);
  EXPECT_EQ(data.Humidity, 2);
}

// After 42 alone more digits could follow, so the binder still asks for more and finish() reports
// the wrong kind. A space or an x ends the number and the failure shows at once; the x is no
// syntax error because the value is already over.
TEST(Binder, TopLevelNumberEndsAtTheNextByteOrAtTheEnd) {
  struct Row {
    std::vector<std::string> chunks;
    json::Status afterFeeding;
  };
  const Row rows[] = {
      {{"4", "2"}, json::Status::NeedMore},
      {{"42", " "}, json::Status::Failed},
      {{"4", "2x"}, json::Status::Failed},
  };
  for (const Row& row : rows) {
    EnvironmentData data;
    json::Binder binder(kEnvironmentDataRecord, bindingTargets(data));
    json::Status status{};
    for (const std::string& chunk : row.chunks) status = binder.feed(chunk);
    EXPECT_EQ(status, row.afterFeeding);
    const auto result = binder.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, json::ErrorKind::WrongKind);
  }
}

// EndOfInput means that no value had begun, UnexpectedEnd that one was left open. {} binds without
// error and fails in validation, whereas [] is refused while binding.
TEST(Binder, ErrorKinds) {
  const std::pair<std::string, json::ErrorKind> rows[] = {
      {" ", json::ErrorKind::EndOfInput},
      {"{\"t\"", json::ErrorKind::UnexpectedEnd},
      {"{,", json::ErrorKind::Syntax},
      {"[]", json::ErrorKind::WrongKind},
      {"{}", json::ErrorKind::Validation},
  };
  for (const auto& [body, kind] : rows) {
    EnvironmentData data;
    const auto result = json::bindAndValidate(body, kEnvironmentDataRecord, bindingTargets(data));
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind, kind) << body;
  }
}

TEST(Binder, ReplyLengths) {
  const std::pair<std::string, std::size_t> rows[] = {
      {R"({"h": 1})", 102}, {R"({"t": 1})", 110}, {"{}", 202}, {"", 15}, {"{", 26},
  };
  for (const auto& [body, length] : rows) {
    EnvironmentData data;
    const auto result = json::bindAndValidate(body, kEnvironmentDataRecord, bindingTargets(data));
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(json::errorObject(result.error().text).size(), length) << body;
  }
}

}  // namespace
