// Writing and reading time points with reference-time layouts.
//
// A layout is scanned element by element (see time.hpp for the notation).
// Format appends into one string; FormatDateTime writes the layout that the
// driver stores time values in straight into the caller's buffer. Parsing works on views of the layout and
// the text, checks every index before it reads, keeps all numbers small enough
// that no arithmetic can overflow, and allocates nothing on success except the
// zone of a text with a non-zero offset; the error text is built only when a
// caller asks for the error value.
#include <algorithm>
#include <charconv>
#include <optional>

#include <sqlbridge/base/calendar.hpp>
#include <sqlbridge/base/time.hpp>

namespace sqlbridge::base {
namespace {

enum class Elem {
  kLiteral,  // a run of characters that stand for themselves
  kYear,     // 2006
  kMonth,    // 01
  kDay,      // 02
  kHour,     // 15
  kMinute,   // 04
  kSecond,   // 05
  kFrac9,    // .9, .99, ... .999999999: optional fraction, trailing zeros dropped
  kFrac0,    // .0, .00, ... .000000000: fraction with a fixed number of digits
  kOffset,   // -07:00
};

struct Chunk {
  Elem elem;
  std::string_view text;  // the layout's characters for this chunk
  int digits = 0;         // fraction digits of kFrac9 / kFrac0
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The element starting at `s[i]`, or kLiteral with length 0 when none does.
// Called for every layout character of every parse, so it looks at single
// characters rather than comparing strings.
inline Chunk ElementAt(std::string_view s, size_t i) {
  const char* r = s.data() + i;
  const size_t n = s.size() - i;
  switch (r[0]) {
    case '2':
      if (n >= 4 && r[1] == '0' && r[2] == '0' && r[3] == '6') return {Elem::kYear, {r, 4}};
      break;
    case '0':
      if (n >= 2) {
        switch (r[1]) {
          case '1': return {Elem::kMonth, {r, 2}};
          case '2': return {Elem::kDay, {r, 2}};
          case '4': return {Elem::kMinute, {r, 2}};
          case '5': return {Elem::kSecond, {r, 2}};
          default: break;
        }
      }
      break;
    case '1':
      if (n >= 2 && r[1] == '5') return {Elem::kHour, {r, 2}};
      break;
    case '-':
      if (n >= 6 && r[1] == '0' && r[2] == '7' && r[3] == ':' && r[4] == '0' && r[5] == '0') {
        return {Elem::kOffset, {r, 6}};
      }
      break;
    case '.':
      if (n >= 2 && (r[1] == '9' || r[1] == '0')) {
        const char d = r[1];
        size_t j = 1;
        while (j < n && r[j] == d) ++j;
        // A run followed by another digit, or longer than nine, is literal text.
        if (j - 1 <= 9 && (j == n || !IsDigit(r[j]))) {
          return {d == '9' ? Elem::kFrac9 : Elem::kFrac0, {r, j}, static_cast<int>(j - 1)};
        }
      }
      break;
    default: break;
  }
  return {Elem::kLiteral, {r, 0}};  // NOLINT(bugprone-string-constructor): an empty view that keeps its place
}

// The next chunk of `layout` at `i`: an element, or the literal run up to the
// next element.
inline Chunk NextChunk(std::string_view layout, size_t i) {
  Chunk c = ElementAt(layout, i);
  if (c.elem != Elem::kLiteral) return c;
  size_t j = i + 1;
  while (j < layout.size() && ElementAt(layout, j).elem == Elem::kLiteral) ++j;
  return {Elem::kLiteral, layout.substr(i, j - i)};
}

// The writers put their digits at `p` and return the end; the caller keeps
// room for them (kDateTimeTextMax bounds every element of FormatDateTime).

// `v` (0..99) as two digits.
inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// `v` (not negative) in decimal, zero-padded to `width` digits: at most 20 characters beyond the padding.
char* PutInt(char* p, int64_t v, int width) {
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  for (int n = static_cast<int>(r.ptr - digits); n < width; ++n) *p++ = '0';
  return std::copy(digits, r.ptr, p);
}

// A year from 0 to 9999 as four digits; a later one with all its digits, an
// earlier one as a minus sign and at least four digits.
inline char* PutYear(char* p, int64_t year) {
  if (year >= 0 && year <= 9999) return Put2(Put2(p, static_cast<int>(year / 100)), static_cast<int>(year % 100));
  if (year < 0) {
    *p++ = '-';
    return PutInt(p, -year, 4);
  }
  return PutInt(p, year, 4);
}

// A dot and the first `digits` of the nine digits of `nsec`; with `trim`, the
// trailing zeros are dropped, and nothing is written when none is left.
inline char* PutFraction(char* p, int32_t nsec, int digits, bool trim) {
  if (trim && nsec == 0) return p;
  char buf[9];
  int32_t v = nsec;
  for (int k = 8; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return p;
  }
  *p++ = '.';
  return std::copy(buf, buf + n, p);
}

// ---- Parsing ----

// What went wrong, kept as views into the caller's layout and text until the
// caller asks for an error value.
struct Failure {
  enum class Kind { kCannotParse, kRange, kExtra };
  Kind kind = Kind::kCannotParse;
  std::string_view value_elem;   // kCannotParse: the text from the failing point; kExtra: the rest
  std::string_view layout_elem;  // kCannotParse: the layout element or literal run
  const char* field = "";        // kRange: the field's name
};

// Reads `n` digits at the front of `s` as a number; false when there are not
// `n` digits.
bool Digits(std::string_view s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

// Reads the digits after a dot at the front of `s` (the caller has checked
// that at least one is there), taking at most `max` of them. Only the first
// nine count; later ones are dropped. Returns the number of characters taken,
// the dot included.
size_t ReadFraction(std::string_view s, size_t max, int32_t& nsec) {
  size_t n = 0;
  int32_t v = 0;
  while (n < max && 1 + n < s.size() && IsDigit(s[1 + n])) {
    if (n < 9) v = v * 10 + (s[1 + n] - '0');
    ++n;
  }
  for (size_t k = n; k < 9; ++k) v *= 10;
  nsec = v;
  return 1 + n;
}

bool DotDigit(std::string_view s) { return s.size() >= 2 && s[0] == '.' && IsDigit(s[1]); }

struct Parsed {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool has_offset = false;
  int offset = 0;
};

bool ParseFields(std::string_view layout, std::string_view text, Parsed& p, Failure& f) {
  std::string_view v = text;
  size_t i = 0;
  auto cannot = [&](const Chunk& c) {
    f.kind = Failure::Kind::kCannotParse;
    f.value_elem = v;
    f.layout_elem = c.text;
    return false;
  };
  auto range = [&](const char* field) {
    f.kind = Failure::Kind::kRange;
    f.field = field;
    return false;
  };
  while (i < layout.size()) {
    const Chunk c = NextChunk(layout, i);
    i += c.text.size();
    switch (c.elem) {
      case Elem::kLiteral: {
        std::string_view lit = c.text;
        std::string_view at = v;
        while (!lit.empty()) {
          if (lit[0] == ' ') {
            // A run of blanks in the layout matches a run of one or more in the text.
            if (v.empty() || v[0] != ' ') {
              f.kind = Failure::Kind::kCannotParse;
              f.value_elem = at;
              f.layout_elem = c.text;
              return false;
            }
            while (!lit.empty() && lit[0] == ' ') lit.remove_prefix(1);
            while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
            continue;
          }
          if (v.empty() || v[0] != lit[0]) {
            f.kind = Failure::Kind::kCannotParse;
            f.value_elem = at;
            f.layout_elem = c.text;
            return false;
          }
          lit.remove_prefix(1);
          v.remove_prefix(1);
        }
        break;
      }
      case Elem::kYear:
        if (!Digits(v, 4, p.year)) return cannot(c);
        v.remove_prefix(4);
        break;
      case Elem::kMonth:
        if (!Digits(v, 2, p.month)) return cannot(c);
        if (p.month < 1 || p.month > 12) return range("month");
        v.remove_prefix(2);
        break;
      case Elem::kDay:
        if (!Digits(v, 2, p.day)) return cannot(c);
        if (p.day > 31) return range("day");
        v.remove_prefix(2);
        break;
      case Elem::kHour: {
        const size_t n = (v.size() >= 2 && IsDigit(v[1])) ? 2 : 1;
        if (!Digits(v, n, p.hour)) return cannot(c);
        if (p.hour > 23) return range("hour");
        v.remove_prefix(n);
        break;
      }
      case Elem::kMinute:
        if (!Digits(v, 2, p.minute)) return cannot(c);
        if (p.minute > 59) return range("minute");
        v.remove_prefix(2);
        break;
      case Elem::kSecond: {
        if (!Digits(v, 2, p.second)) return cannot(c);
        if (p.second > 59) return range("second");
        v.remove_prefix(2);
        // Without a fraction element next in the layout, a fraction in the
        // text still belongs to the second; all its digits are taken.
        if (DotDigit(v)) {
          const Elem next = i < layout.size() ? ElementAt(layout, i).elem : Elem::kLiteral;
          if (next != Elem::kFrac9 && next != Elem::kFrac0) v.remove_prefix(ReadFraction(v, v.size(), p.nsec));
        }
        break;
      }
      case Elem::kFrac9:
        // Optional: taken only as a dot followed by a digit, at most nine
        // digits; further digits are left over and fail the match.
        if (DotDigit(v)) v.remove_prefix(ReadFraction(v, 9, p.nsec));
        break;
      case Elem::kFrac0: {
        const size_t n = static_cast<size_t>(c.digits);
        if (v.size() < 1 + n || v[0] != '.') return cannot(c);
        for (size_t k = 1; k <= n; ++k) {
          if (!IsDigit(v[k])) return cannot(c);
        }
        v.remove_prefix(ReadFraction(v, n, p.nsec));
        break;
      }
      case Elem::kOffset: {
        int hh = 0, mm = 0;
        if (v.size() < 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':' || !Digits(v.substr(1), 2, hh) ||
            !Digits(v.substr(4), 2, mm)) {
          return cannot(c);
        }
        p.has_offset = true;
        p.offset = (hh * 3600 + mm * 60) * (v[0] == '-' ? -1 : 1);
        v.remove_prefix(6);
        break;
      }
    }
  }
  if (!v.empty()) {
    f.kind = Failure::Kind::kExtra;
    f.value_elem = v;
    return false;
  }
  return true;
}

Time Build(const Parsed& p) {
  Time t = Time::Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nsec);
  if (!p.has_offset) return t;
  const Time shifted = Time::Unix(t.Unix() - p.offset, t.Nanosecond());
  return p.offset == 0 ? shifted : shifted.In(Location::Fixed(std::string(), p.offset));
}

// `s` in double quotes, with quotes, backslashes and unprintable bytes escaped.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (u >= 0x20 && u < 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  out.push_back('"');
}

[[nodiscard]] error MakeError(std::string_view layout, std::string_view text, const Failure& f) {
  std::string msg = "parsing time ";
  AppendQuoted(msg, text);
  switch (f.kind) {
    case Failure::Kind::kCannotParse:
      msg += " as ";
      AppendQuoted(msg, layout);
      msg += ": cannot parse ";
      AppendQuoted(msg, f.value_elem);
      msg += " as ";
      AppendQuoted(msg, f.layout_elem);
      break;
    case Failure::Kind::kRange:
      msg += ": ";
      msg += f.field;
      msg += " out of range";
      break;
    case Failure::Kind::kExtra:
      msg += ": extra text: ";
      AppendQuoted(msg, f.value_elem);
      break;
  }
  return New(std::move(msg));
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  const int offset = Offset();
  const calendar::Civil c = calendar::ToCivil(sec_, offset);
  std::string out;
  out.reserve(layout.size() + 16);
  char buf[kDateTimeTextMax];  // one element's text
  size_t i = 0;
  while (i < layout.size()) {
    const Chunk ch = NextChunk(layout, i);
    i += ch.text.size();
    char* end = buf;
    switch (ch.elem) {
      case Elem::kLiteral: out.append(ch.text); break;
      case Elem::kYear: end = PutYear(buf, c.year); break;
      case Elem::kMonth: end = Put2(buf, c.month); break;
      case Elem::kDay: end = Put2(buf, c.day); break;
      case Elem::kHour: end = Put2(buf, c.hour); break;
      case Elem::kMinute: end = Put2(buf, c.minute); break;
      case Elem::kSecond: end = Put2(buf, c.second); break;
      case Elem::kFrac9: end = PutFraction(buf, nsec_, ch.digits, true); break;
      case Elem::kFrac0: end = PutFraction(buf, nsec_, ch.digits, false); break;
      case Elem::kOffset: {
        int minutes = offset / 60;
        *end++ = minutes < 0 ? '-' : '+';
        if (minutes < 0) minutes = -minutes;
        end = PutInt(end, minutes / 60, 2);
        *end++ = ':';
        end = Put2(end, minutes % 60);
        break;
      }
    }
    out.append(buf, end);
  }
  return out;
}

std::string_view Time::FormatDateTime(char (&buf)[kDateTimeTextMax]) const {
  const calendar::Civil c = calendar::ToCivil(sec_, Offset());
  char* p = PutYear(buf, c.year);
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = ' ';
  p = Put2(p, c.hour);
  *p++ = ':';
  p = Put2(p, c.minute);
  *p++ = ':';
  p = Put2(p, c.second);
  p = PutFraction(p, nsec_, 9, true);
  return {buf, static_cast<size_t>(p - buf)};
}

std::optional<Time> TryParse(std::string_view layout, std::string_view text) noexcept {
  Parsed p;
  Failure f;
  if (!ParseFields(layout, text, p, f)) return std::nullopt;
  try {
    return Build(p);
  } catch (...) {  // only the zone's allocation can throw
    return std::nullopt;
  }
}

std::expected<Time, error> Parse(std::string_view layout, std::string_view text) {
  Parsed p;
  Failure f;
  if (!ParseFields(layout, text, p, f)) return Fail(MakeError(layout, text, f));
  return Build(p);
}

}  // namespace sqlbridge::base
