// Fuzz target: time layouts and texts through base::Parse, base::TryParse and
// Time::Format.
//
// Input: one byte n, then n bytes of layout, then the text (the rest); the
// first 12 bytes of the text also give a time point (8 bytes of Unix seconds,
// 4 of nanoseconds) to format. Checked:
//   - Parse and TryParse agree on every layout and text, and on the instant;
//   - Format of any time point with any layout returns (no crash, no UB);
//   - every standard layout (sqlite::SQLiteTimestampFormats) reads the text or
//     refuses it, and what layout 0 writes for a time point of the years 0 to
//     9999 reads back with layout 0, and with the whole table in order, as the
//     same instant (the driver writes with layout 0 and reads with the table).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sqlite3.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

void Fail(const char* what, std::string_view layout, std::string_view text) {
  std::fprintf(stderr, "layout fuzz: %s; layout \"%.*s\", text \"%.*s\"\n", what, static_cast<int>(layout.size()),
               layout.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

void CheckParseAgrees(std::string_view layout, std::string_view text) {
  auto full = base::Parse(layout, text);
  auto quick = base::TryParse(layout, text);
  if (full.has_value() != quick.has_value()) Fail("Parse and TryParse disagree", layout, text);
  if (full && !full->Equal(*quick)) Fail("Parse and TryParse give different instants", layout, text);
  if (!full && full.error().text().empty()) Fail("Parse failed with an empty error", layout, text);
}

// The instant that the driver's writer and reader must round-trip.
void CheckRoundTrip(const base::Time& t) {
  const std::string& writer = sqlite::SQLiteTimestampFormats[0];
  const std::string text = t.UTC().Format(writer);
  auto back = base::Parse(writer, text);
  if (!back || !back->Equal(t)) Fail("layout 0 does not read back what it wrote", writer, text);
  for (const std::string& layout : sqlite::SQLiteTimestampFormats) {
    if (auto r = base::TryParse(layout, text)) {
      if (!r->Equal(t)) Fail("the first matching standard layout reads another instant", layout, text);
      return;
    }
  }
  Fail("no standard layout reads what layout 0 wrote", writer, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = data[0];
  if (size < 1 + n) return 0;
  const std::string_view layout(reinterpret_cast<const char*>(data + 1), n);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);

  CheckParseAgrees(layout, text);
  for (const std::string& std_layout : sqlite::SQLiteTimestampFormats) CheckParseAgrees(std_layout, text);

  if (text.size() >= 12) {
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
    std::memcpy(&sec, text.data(), sizeof sec);
    std::memcpy(&nsec, text.data() + sizeof sec, sizeof nsec);
    const base::Time t = base::Time::Unix(sec, nsec);
    (void)t.Format(layout);
    (void)t.In(base::Location::Fixed("X", static_cast<int>(nsec % 86400))).Format(layout);
    // The years 0 to 9999: what layout 0 can write in four digits.
    constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
    constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
    if (t.Unix() >= kYear0 && t.Unix() < kYear10000) CheckRoundTrip(t);
  }
  return 0;
}
