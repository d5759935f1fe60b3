// URL query strings: "key=value" pairs separated by "&" or ";", with
// percent-escapes and "+" for a blank, as used by the options of a data-source
// name. Parsing is total over arbitrary bytes: it either yields the decoded
// pairs or fails with a clear error; it never reads outside its input.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>

namespace sqlbridge::base {

// The decoded pairs of a query string: every value of every key, in the order
// in which they appear.
class QueryValues {
 public:
  // The first value of `key`, or the empty text when the key is missing.
  // (A key given with an empty value and a missing key read the same here.)
  std::string Get(std::string_view key) const;

  // Every value of `key`, in order; empty when the key is missing.
  const std::vector<std::string>& All(std::string_view key) const;

  // Appends `value` to the values of `key`.
  void Add(std::string key, std::string value);

  // True when no pair was given.
  bool empty() const noexcept { return values_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Decodes percent-escapes ("%41" is "A", hex digits in either case) and "+"
// (a blank). Fails with `invalid URL escape "%zz"` (quoting the bad escape, at
// most three bytes) on a "%" that is not followed by two hex digits.
[[nodiscard]] std::expected<std::string, error> QueryUnescape(std::string_view s);

// Parses a query string (without the leading "?"). Pairs are separated by "&"
// or ";"; empty pairs are skipped; each pair splits at its first "=" into key
// and value (no "=": empty value); both are unescaped. The first malformed
// escape fails the whole parse.
[[nodiscard]] std::expected<QueryValues, error> ParseQuery(std::string_view query);

}  // namespace sqlbridge::base
