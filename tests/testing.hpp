// Small helpers shared by the tests: matchers for std::expected results.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace testing_support {

// The result is borrowed by const reference, so a test can assert on it and then use its value.
// When there is no value, the error's text goes into the assertion message.
template <class T>
::testing::AssertionResult Ok(const std::expected<T, base::error>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with: " << r.error().text();
}

// The whole error text must match, not a part of it, and an unexpected success fails too.
template <class T>
::testing::AssertionResult FailsWith(const std::expected<T, base::error>& r, const std::string& text) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected failure \"" << text << "\"";
  if (r.error().text() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with \"" << r.error().text() << "\", expected \"" << text << "\"";
}

}  // namespace testing_support

// The EXPECT forms let the test go on; the ASSERT forms return from the enclosing function, which
// must therefore return void.
#define EXPECT_OK(expr) EXPECT_TRUE(::testing_support::Ok(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::testing_support::Ok(expr))
#define EXPECT_FAILS_WITH(expr, text) EXPECT_TRUE(::testing_support::FailsWith((expr), (text)))
#define ASSERT_FAILS_WITH(expr, text) ASSERT_TRUE(::testing_support::FailsWith((expr), (text)))
