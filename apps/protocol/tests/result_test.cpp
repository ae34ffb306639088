// Result: taking what a result does not hold stops the program with the reason, never reads garbage.

#include "tandrel/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {
using tandrel::Error;
using tandrel::Result;

Result<std::string> failed() {
    return Error{"port 4711 is taken"};
}

// Covers value(), * and -> on temporaries, value() on a const result, and value() on a moved
// result of a move-only type. The expected text is a regular expression, hence the escaped
// parentheses.
TEST(ResultDeathTest, ValueOfAnErrorAbortsWithTheErrorText) {
    // The threadsafe style runs each death check in a freshly started test process, not in a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)failed().value(), "value\\(\\) on an error: port 4711 is taken");
    EXPECT_DEATH((void)*failed(), "port 4711 is taken");
    EXPECT_DEATH((void)failed()->size(), "port 4711 is taken");
    const auto r = failed();
    EXPECT_DEATH((void)r.value(), "port 4711 is taken");
    Result<std::unique_ptr<int>> moved = Error{"gone"};
    EXPECT_DEATH((void)std::move(moved).value(), "on an error: gone");
}

TEST(ResultDeathTest, ErrorOfAValueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Result<int> r = 7;
    EXPECT_DEATH((void)r.error(), "error\\(\\) on a value");
}

TEST(Result, HoldsEitherTheValueOrTheError) {
    Result<std::string> ok = std::string("hallo");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "hallo");
    EXPECT_EQ(ok->size(), 5u);
    EXPECT_EQ(std::move(ok).value(), "hallo");
    const auto bad = failed();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "port 4711 is taken");
    // Result<void> has no value to hold: default-constructed it means success, otherwise it
    // carries an Error.
    const Result<void> done;
    EXPECT_TRUE(done);
    const Result<void> refused = Error{"nein"};
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "nein");
}

} // namespace
