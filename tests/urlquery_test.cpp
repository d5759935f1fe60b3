#include <sqlbridge/base/urlquery.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(UrlQuery, SplitsPairsAndDecodes) {
  struct Case {
    std::string query;
    Pairs want;  // every key that must be there, with all its values in order
  };
  const std::vector<Case> cases = {
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1;b=2&c=3", {{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}}},
      {"a=x=y", {{"a", {"x=y"}}}},                   // split at the first "="
      {"flag&b=2", {{"flag", {""}}, {"b", {"2"}}}},  // no "=": empty value
      {"&&a=1;;&", {{"a", {"1"}}}},                  // empty pairs skipped
      {"=v", {{"", {"v"}}}},                         // empty key, non-empty pair
      {"a=1&a=2&a=", {{"a", {"1", "2", ""}}}},       // repeats kept in order
      {"k%3D=v%26w", {{"k=", {"v&w"}}}},             // escapes decoded after splitting
      {"a+b=c+d%20e", {{"a b", {"c d e"}}}},         // "+" is a blank
      {"x=%41%62%7a%7A", {{"x", {"Abzz"}}}},         // hex in either case
      {"x=%00y", {{"x", {std::string("\0y", 2)}}}},  // a NUL byte survives
      {"x=%2B", {{"x", {"+"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = base::ParseQuery(c.query);
    ASSERT_OK(got);
    for (const auto& [key, values] : c.want) {
      EXPECT_EQ(got->All(key), values) << "key " << key;
      EXPECT_EQ(got->Get(key), values.front()) << "key " << key;
    }
  }
}

TEST(UrlQuery, MissingKeysAndEmptyQueries) {
  auto got = base::ParseQuery("a=1");
  ASSERT_OK(got);
  EXPECT_EQ(got->Get("b"), "");
  EXPECT_TRUE(got->All("b").empty());
  EXPECT_EQ(got->Get("A"), "");  // keys match with case

  for (const char* q : {"", "&", ";;&"}) {
    SCOPED_TRACE(q);
    auto empty = base::ParseQuery(q);
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(UrlQuery, MalformedEscapesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x=%zz", "invalid URL escape \"%zz\""},       {"x=%4", "invalid URL escape \"%4\""},    // cut short at the end
      {"x=%", "invalid URL escape \"%\""},           {"%g1=v", "invalid URL escape \"%g1\""},  // in a key
      {"a=1&b=ok%2", "invalid URL escape \"%2\""},                                             // in a later pair
      {"a=%zz&b=%yy", "invalid URL escape \"%zz\""},  // the first one is reported
      {"flag%", "invalid URL escape \"%\""},          // a pair without "="
  };
  for (const auto& [query, text] : cases) {
    SCOPED_TRACE(query);
    EXPECT_FAILS_WITH(base::ParseQuery(query), text);
  }
  EXPECT_FAILS_WITH(base::QueryUnescape("%x"), "invalid URL escape \"%x\"");
  EXPECT_EQ(base::QueryUnescape("a%20b+c").value_or("?"), "a b c");
}

TEST(UrlQuery, ArbitraryBytesAreSafe) {
  // Every byte value as key and value, with and without escapes; the parse
  // must neither fail nor alter the bytes.
  std::string raw;
  std::string escaped;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (c == '&' || c == ';' || c == '=' || c == '%' || c == '+') continue;
    raw.push_back(c);
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    escaped += '%';
    escaped += kHex[b >> 4];
    escaped += kHex[b & 15];
  }
  auto got = base::ParseQuery("r=" + raw + "&e=" + escaped);
  ASSERT_OK(got);
  EXPECT_EQ(got->Get("r"), raw);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(got->Get("e"), all);

  // A bad escape of high bytes is quoted as given.
  EXPECT_FAILS_WITH(base::ParseQuery("x=%\xff\xfe"), "invalid URL escape \"%\xff\xfe\"");
}

}  // namespace
