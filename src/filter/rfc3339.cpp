#include "filter/rfc3339.hpp"

namespace zorvanedb {

namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_nanos(std::string_view text) {
  // "YYYY-MM-DDThh:mm:ss" has a fixed width and a zone takes at least one
  // more character, so every valid text is 20 characters or longer; its
  // first 19 are read at fixed positions, every check folded into one flag
  // (payload times are parsed at every evaluation, branch by branch they
  // cost several times more).
  if (text.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  bool bad = false;
  // The digit at i; a non-digit sets `bad` (unsigned wrap puts it above 9).
  auto digit = [&](size_t i) {
    const unsigned d = static_cast<unsigned>(p[i]) - '0';
    bad |= d > 9;
    return static_cast<int64_t>(d);
  };
  auto two = [&](size_t i) { return digit(i) * 10 + digit(i + 1); };
  const int64_t year = two(0) * 100 + two(2);
  const int64_t month = two(5);
  const int64_t day = two(8);
  const int64_t hour = two(11);
  const int64_t minute = two(14);
  const int64_t second = two(17);
  const unsigned char separator = p[10];
  bad |= (p[4] != '-') | (p[7] != '-') | (p[13] != ':') | (p[16] != ':');
  bad |= (separator != 'T') & (separator != 't') & (separator != ' ');
  bad |= (month < 1) | (month > 12) | (day < 1) | (hour > 23) | (minute > 59) | (second > 60);
  if (bad || day > days_in_month(year, month)) return std::nullopt;
  size_t pos = 19;

  int64_t fraction = 0;  // nanoseconds
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }

  // The zone: Z or z alone, or +hh:mm / -hh:mm, and then the end.
  int64_t offset = 0;  // seconds east of UTC
  const size_t rest = text.size() - pos;
  const unsigned char zone = rest > 0 ? p[pos] : 0;
  if (rest == 6 && (zone == '+' || zone == '-')) {
    const int64_t oh = two(pos + 1);
    const int64_t om = two(pos + 4);
    bad |= (p[pos + 3] != ':') | (oh > 23) | (om > 59);
    if (bad) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else if (rest != 1 || (zone != 'Z' && zone != 'z')) {
    return std::nullopt;
  }

  // Years have four digits, so these sums stay far inside 64 bits.
  int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  int64_t nanos = fraction;
  if (seconds < 0) {
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  int64_t scaled, result;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, nanos, &result)) return std::nullopt;
  return result;
}

}  // namespace zorvanedb
