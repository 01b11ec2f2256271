/*
 * Checks the gate that a value has to pass before it is used as a shell argument. A string made of
 * allowed characters comes back as it went in, and a refused one throws ValueError with the value
 * shown escaped and shortened. JSON values are turned into text first, by kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/remediation/sanitize.hpp"

namespace sanitize_test {

using tarnveldo::ValueError;
using tarnveldo::remediation::sanitize_shell_arg;

TEST(SanitizeShellArg, ReturnsWhitelistedValuesUnchanged) {
  // A hyphen is accepted inside a value and at its end, but not at its start.
  const std::vector<std::string> accepted = {
      "",
      "i-0abc123def4567890",
      "us-east-1",
      "arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/app/web/50dc6c495c0c9188",
      "/aws/lambda/my_function",
      "prod/db/password+rotation=on,v2@team",
      "snap-0123456789abcdef0",
      "ABCxyz019._-:/@+=,",
      "a-",
      "x--debug",
  };
  for (const auto& value : accepted) EXPECT_EQ(sanitize_shell_arg(value), value) << value;
}

TEST(SanitizeShellArg, RefusesEveryShellMetacharacter) {
  // The value with a NUL is built with its length of 8, because as a plain C string it would end
  // at the harmless text nul.
  const std::vector<std::string> refused = {
      "a b",         "name'quote",  "name\"quote", "$(reboot)",  "`id`",       "a;rm -rf /",
      "a\nb",        "a\rb",        "a\tb",        "*",          "log?",       "bucket[1]",
      "x]",          "a|b",         "a&b",         "a>b",        "a<b",        "~root",
      "a\\b",        "${HOME}",     "#comment",    "!event",     "a%b",        "(sub)",
      "\xc3\xa9t\xc3\xa9", std::string("nul\0byte", 8),
      // Option-like values: after "--function-name" they would be read as options.
      "-x",          "--debug",     "-",           "--endpoint-url=http://evil",
  };
  for (const auto& value : refused) {
    EXPECT_THROW(sanitize_shell_arg(value), ValueError) << value;
  }
}

TEST(SanitizeShellArg, MessageShowsTheValueEscaped) {
  try {
    sanitize_shell_arg("bad'\n\x1b[31m\xff");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Refusing unsafe shell argument 'bad\\'\\n\\x1b[31m\\xff': only letters, digits and "
                 "_ . - : / @ + = , are allowed");
  }
  try {
    sanitize_shell_arg(std::string(200, 'a') + " ");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    // The text before the quote is 31 characters long. The value is cut after 80 characters, so
    // the space that causes the refusal is not shown.
    EXPECT_EQ(std::string(e.what()).find("'" + std::string(80, 'a') + "...'"), 31u) << e.what();
  }
}

TEST(SanitizeShellArg, EvidenceValuesByKind) {
  EXPECT_EQ(sanitize_shell_arg(nlohmann::json("fn-1")), "fn-1");
  EXPECT_EQ(sanitize_shell_arg(nlohmann::json(42)), "42");
  // A negative number passes although a string that starts with a hyphen is refused.
  EXPECT_EQ(sanitize_shell_arg(nlohmann::json(-7)), "-7");
  EXPECT_EQ(sanitize_shell_arg(nlohmann::json(2.5)), "2.5");
  EXPECT_EQ(sanitize_shell_arg(nlohmann::ordered_json(true)), "True");
  EXPECT_THROW(sanitize_shell_arg(nlohmann::json("a b")), ValueError);
  EXPECT_THROW(sanitize_shell_arg(nlohmann::json(nullptr)), ValueError);
  EXPECT_THROW(sanitize_shell_arg(nlohmann::json::array({"a"})), ValueError);
  EXPECT_THROW(sanitize_shell_arg(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), ValueError);
}

}  // namespace sanitize_test
