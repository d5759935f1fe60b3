/*
 * Checks the general base::error: empty when default-built, otherwise carrying a text and possibly
 * a typed object. Copies compare equal because they share one identity, while separately made
 * errors differ even with equal texts.
 */
#include <gtest/gtest.h>

#include <sqlbridge/base/error.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

// A caller-defined error whose extra field, code, must survive wrapping.
class CodedError final : public base::ErrorObject {
 public:
  explicit CodedError(int c) : code(c) {}
  std::string text() const override { return "coded " + std::to_string(code); }
  int code;
};

TEST(ErrorValue, NoneIsEmpty) {
  base::error e;
  EXPECT_TRUE(e.none());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.text(), "");
}

TEST(ErrorValue, PlainErrorsCarryTheirFormattedText) {
  EXPECT_EQ(base::New("boom").text(), "boom");
  EXPECT_EQ(base::Errorf("Expected %d, got %d.", 2, 0).text(), "Expected 2, got 0.");
  std::string big(1000, 'x');
  // The result is 1002 characters, so formatting must not cut long texts.
  EXPECT_EQ(base::Errorf("<%s>", big.c_str()).text(), "<" + big + ">");
}

TEST(ErrorValue, IdentityComparison) {
  base::error a = base::New("same");
  base::error b = base::New("same");
  base::error a2 = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is compared
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);  // equal texts are different errors
}

// Asking for a type the error does not hold gives null, for a plain error and for an empty one.
TEST(ErrorValue, TypedLookUp) {
  base::error e = base::Wrap(CodedError(7));
  ASSERT_NE(e.as<CodedError>(), nullptr);
  EXPECT_EQ(e.as<CodedError>()->code, 7);
  EXPECT_EQ(e.text(), "coded 7");
  EXPECT_EQ(base::New("x").as<CodedError>(), nullptr);
  EXPECT_EQ(base::error().as<CodedError>(), nullptr);
}

}  // namespace
