// URL query-string parsing: splitting into pairs and percent-decoding.
#include <sqlbridge/base/urlquery.hpp>

namespace sqlbridge::base {
namespace {

// The value of one hex digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryValues::Get(std::string_view key) const {
  auto it = values_.find(key);
  // Add puts a value in each list it creates, so the emptiness test only guards front().
  if (it == values_.end() || it->second.empty()) return std::string();
  return it->second.front();
}

const std::vector<std::string>& QueryValues::All(std::string_view key) const {
  // A missing key needs something that outlives the call, since the result is a reference; all
  // misses share this one empty list.
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void QueryValues::Add(std::string key, std::string value) {
  auto it = values_.find(key);
  // The key is moved only when it is new; a repeated key keeps its list and gains another value.
  if (it == values_.end()) it = values_.emplace(std::move(key), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

std::expected<std::string, error> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Each index is checked before it is read, so "%4" at the end of the input gives lo = -1 and
      // fails.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Quote the escape as written (cut at the end of the input). The text
        // may hold arbitrary bytes, so build it without printf's %s.
        std::string bad(s.substr(i, 3));
        return Fail(New("invalid URL escape \"" + bad + "\""));
      }
      // For "%41" this is 4 * 16 + 1 = 65, "A". Output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<QueryValues, error> ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    std::size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;

    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping must follow the splitting: an escaped "%26" or "%3D" then stays part of the key
    // or value instead of acting as a separator.
    auto key = QueryUnescape(rawKey);
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(rawValue);
    if (!value) return Fail(value.error());
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace sqlbridge::base
