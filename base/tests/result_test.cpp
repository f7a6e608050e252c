/*
 * Exercises Result with the default text error, with an enum as the error and with no value at
 * all. Three small functions produce the results; the tests read them through *, value_or and
 * error(), or compare them directly with an error value.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brindlecast_base {
namespace {

enum class ParseError { empty, not_a_number };

Result<int> parse(const std::string& s) {
  if (s.empty()) return Err("empty");
  return std::stoi(s);
}

Result<int, ParseError> parse_typed(const std::string& s) {
  if (s.empty()) return ParseError::empty;
  // Looks at the first character only: "x" is refused, while "7" passes and gives '7' - '0' = 7.
  if (s[0] < '0' || s[0] > '9') return Err(ParseError::not_a_number);
  return s[0] - '0';
}

Status check(bool good) {
  if (!good) return Err(std::string("bad"));
  return ok();
}

TEST(Result, ValueOrTextError) {
  auto good = parse("12");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 12);
  auto bad = parse("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "empty");
  EXPECT_EQ(good.value_or(-1), 12);
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_EQ(parse("").value_or(-2), -2);
}

TEST(Result, OwnErrorEnum) {
  EXPECT_EQ(*parse_typed("7"), 7);
  EXPECT_EQ(parse_typed("").error(), ParseError::empty);
  EXPECT_EQ(parse_typed("x").error(), ParseError::not_a_number);
  EXPECT_EQ(parse_typed("x"), ParseError::not_a_number);
  EXPECT_FALSE(parse_typed("x") == ParseError::empty);
  EXPECT_FALSE(parse_typed("7") == ParseError::empty);
  // A default-made Result<void, ...> is a success, so it equals no error.
  const Result<void, ParseError> done;
  EXPECT_FALSE(done == ParseError::empty);
  EXPECT_EQ((Result<void, ParseError>(ParseError::empty)), ParseError::empty);
}

TEST(Result, StatusAndMoveOnlyValues) {
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error(), "bad");
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(5));
  // Moving the result makes * hand out an rvalue; a unique_ptr cannot be copied out.
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 5);
}

}  // namespace
}  // namespace brindlecast_base
