#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnveldo/core/crypto.hpp"
#include "tarnveldo/core/datetime.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/core/numeric.hpp"

namespace utilities_test {

using namespace tarnveldo::core;
using nlohmann::ordered_json;

// An error's text and its causes, each cause once: one that the message already quotes (an error
// made as "what failed: <the cause's text>") is not repeated.
TEST(DescribeException, CausesOnceEach) {
  const auto cause = [](const std::string& text) { return std::make_exception_ptr(tarnveldo::RuntimeError(text)); };
  const std::string denied = "An error occurred (AccessDenied): no";
  struct Case {
    tarnveldo::Error error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tarnveldo::Error("plain"), "plain"},
      {tarnveldo::Error("reading tags", cause(denied)), "reading tags: " + denied},
      // Words of the cause elsewhere in the message are no quotation of it.
      {tarnveldo::Error("no access to bucket b", cause("no access")), "no access to bucket b: no access"},
      {tarnveldo::Error("Failed to fetch AWS/EBS: " + denied, cause(denied)), "Failed to fetch AWS/EBS: " + denied},
      {tarnveldo::Error("scan failed: Failed to fetch: " + denied,
                        std::make_exception_ptr(tarnveldo::Error("Failed to fetch: " + denied, cause(denied)))),
       "scan failed: Failed to fetch: " + denied},
      {tarnveldo::Error("outer", std::make_exception_ptr(tarnveldo::Error("middle", cause(denied)))),
       "outer: middle: " + denied},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnveldo::describe_exception(c.error), c.expected);
  try {
    try {
      throw tarnveldo::RuntimeError(denied);
    } catch (...) {
      std::throw_with_nested(tarnveldo::RuntimeError("listing buckets"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(tarnveldo::describe_exception(e), "listing buckets: " + denied);
  }
}

TEST(JsonText, FloatReprMatchesPython) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789.123, "123456789.123"},
      {-0.0, "-0.0"},
      {2.5e-07, "2.5e-07"},
      {0.0001, "0.0001"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text::float_repr(value), text) << text;
}

TEST(JsonText, CanonicalSortsKeysEscapesAndKeepsNumberKinds) {
  ordered_json obj = ordered_json::object();
  obj["b"] = ordered_json::array({1, 2.0, ordered_json{{"z", nullptr}, {"a", true}}});
  obj["a"] = "\xc3\xa9\xf0\x9f\x98\x80\"\\/\n\x01";
  obj["\xc3\xa9"] = 1;
  EXPECT_EQ(json_text::canonical(obj),
            R"({"a":"\u00e9\ud83d\ude00\"\\/\n\u0001","b":[1,2.0,{"a":true,"z":null}],"\u00e9":1})");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  ordered_json obj = {{"k", std::string("a\xff" "b\xc3")}};
  EXPECT_EQ(json_text::canonical(obj), R"({"k":"a\ufffdb\ufffd"})");
  EXPECT_EQ(json_text::sanitize_utf8("x\xe2\x82"), "x\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonText, PrettyMatchesPythonIndentedLayout) {
  ordered_json obj = ordered_json::object();
  obj["x"] = ordered_json::array();
  obj["y"] = ordered_json::object();
  obj["z"] = ordered_json::array({1, ordered_json{{"k", "v"}}});
  obj["w"] = 1.5;
  EXPECT_EQ(json_text::pretty(obj),
            "{\n  \"x\": [],\n  \"y\": {},\n  \"z\": [\n    1,\n    {\n      \"k\": \"v\"\n    }\n  ],\n  \"w\": 1.5\n}");
}

TEST(Numeric, RoundHalfEvenOnTheStoredDouble) {
  struct Case { double x; int n; double want; };
  const Case cases[] = {
      {2.675, 2, 2.67},   // stored just below the tie
      {0.125, 2, 0.12},   // exact tie goes to even
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.5, 0, -0.0},
      {1234.5678, -1, 1230.0},
      {0.1 + 0.2, 10, 0.3},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x, c.n), c.want) << c.x << " @" << c.n;
  EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
  EXPECT_TRUE(std::isinf(round_half_even(HUGE_VAL, 2)));
}

TEST(Numeric, NeumaierSumRecoversLostLowOrderBits) {
  EXPECT_EQ(neumaier_sum(std::vector<double>{1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(neumaier_sum(std::vector<double>(10, 0.1)), 1.0);
  EXPECT_TRUE(std::isinf(neumaier_sum(std::vector<double>{HUGE_VAL, 1.0})));
  EXPECT_EQ(neumaier_sum(std::vector<double>{}), 0.0);
}

TEST(Numeric, ParseFloatFollowsPythonFloat) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {" 12.5\n", 12.5}, {"-3", -3.0},     {"+.5", 0.5},       {"1_000.25", 1000.25}, {"1e3", 1000.0},
      {"5.", 5.0},       {"1__0", {}},     {"_1", {}},         {"1_", {}},            {"0x10", {}},
      {"", {}},          {"  ", {}},       {"1e", {}},         {"abc", {}},           {"1.2.3", {}},
      {"12 5", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_float(text), want) << "'" << text << "'";
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  EXPECT_FALSE(parse_finite_float("inf"));
}

TEST(Datetime, IsoformatAndZuluTexts) {
  auto t = datetime::from_unix_seconds(1740821400.0);  // 2025-03-01T09:30:00Z
  EXPECT_EQ(datetime::isoformat(t), "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(datetime::isoformat(t + std::chrono::microseconds(123456)), "2025-03-01T09:30:00.123456+00:00");
  EXPECT_EQ(datetime::iso_z(t + std::chrono::microseconds(500000)), "2025-03-01T09:30:00.5Z");
  EXPECT_EQ(datetime::format(t, "%Y%m%dT%H%M%SZ"), "20250301T093000Z");
}

TEST(Datetime, Iso8601GrammarAcceptsAndRefuses) {
  using datetime::parse_iso8601;
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"2026-06-01", "2026-06-01T00:00:00Z"},
      {"20260601", "2026-06-01T00:00:00Z"},
      {"2026-W01", "2025-12-29T00:00:00Z"},
      {"2026-W01-3", "2025-12-31T00:00:00Z"},
      {"2026W013", "2025-12-31T00:00:00Z"},
      {"2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z"},
      {"2026-06-01 12", "2026-06-01T12:00:00Z"},
      {"2026-06-01T1230", "2026-06-01T12:30:00Z"},
      {"2026-06-01T12:30:45,1234567", "2026-06-01T12:30:45.123456Z"},
      {"2026-06-01T00:00:00+02:00", "2026-05-31T22:00:00Z"},
      {"2026-06-01T00:00:00-0130", "2026-06-01T01:30:00Z"},
      {"20260601T000000+02", "2026-05-31T22:00:00Z"},
      {"2026-06-01\u00e912:00", "2026-06-01T12:00:00Z"},  // any one character separates
  };
  for (const auto& [text, utc] : accepted) {
    auto v = parse_iso8601(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(datetime::iso_z(v->utc()), utc) << text;
  }
  const std::vector<std::string> refused = {
      "next friday", "2026-06",          "2026",         "2026-02-30",          " 2026-06-01",
      "2026-13-01",  "2026-06-01T25:00", "2026-06-01T12:60", "2026-152",       "2026-0601",
      "202606-01",   "12026-06-01",      "2026-06-01T12:00:00+24:00", "2026-06-01T12:00:00.", "2026-W54",
      "2026-06-01T12:00Zx", "2026-06-01T",      "2026-06-01 ",  "20260601x",           "2026W2312",
      "2026-06-01T12:00\u00e9",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_iso8601(text)) << text;
}

TEST(Datetime, AwsTimestampForms) {
  EXPECT_EQ(datetime::iso_z(*datetime::parse_timestamp("Wed, 16 Dec 2026 21:10:54 GMT")), "2026-12-16T21:10:54Z");
  EXPECT_EQ(datetime::iso_z(*datetime::parse_timestamp("1765920654.5")), "2025-12-16T21:30:54.5Z");
  EXPECT_FALSE(datetime::parse_timestamp("yesterday"));
}

TEST(Datetime, TimestampsOutOfRangeOrMisshapenAreRefused) {
  // Each is nothing at all (never a wrapped-around time): epoch seconds beyond the years 1 to
  // 9999, and RFC-822 dates with anything but digits in a numeric field.
  for (const char* text : {"1e300", "-1e300", "9.3e12", "253402300800", "-62135596801", "Wed, 15 Dec 2026 21:10:+54 GMT",
                           "Wed, 15 Dec 2026 21:10:5e GMT", "Wed, 15 Dec 2026 21:+1:54 GMT", "Wed, +5 Dec 2026 21:10:54 GMT",
                           "Wed, 15 Dec 2026 21:10:54.5 GMT", "Wed, 15 Dec 2026 21:10:54 GMTx"}) {
    EXPECT_FALSE(datetime::parse_timestamp(text)) << text;
  }
  EXPECT_EQ(datetime::iso_z(*datetime::parse_timestamp("253402300799")), "9999-12-31T23:59:59Z");
  EXPECT_EQ(datetime::iso_z(*datetime::parse_timestamp("-62135596800")), "0001-01-01T00:00:00Z");
  EXPECT_EQ(datetime::iso_z(*datetime::parse_timestamp("Wed, 5 Dec 2029 01:02:03 GMT")), "2029-12-05T01:02:03Z");
  for (double secs : {1e300, -1e300, 9.3e12, std::nan("")}) {
    EXPECT_FALSE(datetime::time_from_unix_seconds(secs)) << secs;
    EXPECT_THROW(datetime::from_unix_seconds(secs), tarnveldo::ValueError) << secs;
  }
}

TEST(Crypto, DigestsAndUuids) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  auto id = uuid4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(uuid4(), id);
}

TEST(Log, CaptureAndEscapeControlCharacters) {
  tarnveldo::log::CaptureSink sink;
  tarnveldo::log::get("tarnveldo.test")->warn("value '{}'", "a\nb\x1b[31m");
  auto records = sink.find(spdlog::level::warn, "tarnveldo.test");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "value 'a\\nb\\x1b[31m'");
}

}  // namespace utilities_test
