/*
 * Builds a table of local UTC offsets for about ten years from a start time, so a signal handler
 * can get local time by lookup alone. PrepareLocalTime samples the offset once a day, narrows each
 * day where it changed to the exact second, and publishes the table through an atomic pointer;
 * LocalOffsetAt and FormatLocalTimeStamp only read the published table.
 */
#include "crash/LocalTimeTable.h"

#include <atomic>
#include <cstdint>

namespace {

constexpr int kMaxChanges = 64;
constexpr std::time_t kDay = 24 * 60 * 60;
constexpr int kDaysAhead = 3660;

// Offsets are seconds east of UTC: firstOffset holds from `from` on, and offset[i] holds from
// at[i] on; the at[] moments are ascending because they are found in time order.
struct OffsetTable {
  std::time_t from = 0;
  long firstOffset = 0;
  int count = 0;
  std::time_t at[kMaxChanges] = {};
  long offset[kMaxChanges] = {};
};

// Two tables: the handler reads the published one while a new one is made.
OffsetTable g_tables[2];
std::atomic<OffsetTable*> g_current{nullptr};

long OffsetOf(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The first second after `low` (whose offset is `lowOffset`) at which the
// offset differs, knowing that it differs at `high`.
std::time_t FindChange(std::time_t low, long lowOffset, std::time_t high) {
  // Keeps the offset at low equal to lowOffset and the one at high different, halving the gap
  // until they are one second apart.
  while (high - low > 1) {
    std::time_t middle = low + (high - low) / 2;
    if (OffsetOf(middle) == lowOffset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Traced for days = 0: era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, shifted 10, so day
  // 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void PutDigits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void PrepareLocalTime(std::time_t from) noexcept {
  tzset();
  OffsetTable* current = g_current.load();
  // The table that is not published is rebuilt, so a reader of the published one never sees it
  // half written.
  OffsetTable* table = current == &g_tables[0] ? &g_tables[1] : &g_tables[0];
  table->from = from;
  table->count = 0;
  table->firstOffset = OffsetOf(from);
  long previous = table->firstOffset;
  std::time_t previousAt = from;
  // Stops after kMaxChanges changes; later moments then keep the last offset found.
  for (int i = 1; i <= kDaysAhead && table->count < kMaxChanges; ++i) {
    const std::time_t sample = from + i * kDay;
    const long offset = OffsetOf(sample);
    if (offset != previous) {
      table->at[table->count] = FindChange(previousAt, previous, sample);
      table->offset[table->count] = offset;
      ++table->count;
      previous = offset;
    }
    previousAt = sample;
  }
  g_current.store(table);
}

long LocalOffsetAt(std::time_t when) noexcept {
  const OffsetTable* table = g_current.load();
  if (table == nullptr) return 0;
  long offset = table->firstOffset;
  // Linear scan; moments before the first change, including those before `from`, get firstOffset.
  for (int i = 0; i < table->count && table->at[i] <= when; ++i) offset = table->offset[i];
  return offset;
}

void FormatLocalTimeStamp(std::time_t when, char (&out)[15]) noexcept {
  const std::int64_t local = static_cast<std::int64_t>(when) + LocalOffsetAt(when);
  std::int64_t days = local / kDay;
  std::int64_t seconds = local % kDay;
  // Division truncates toward zero, so a negative local time moves to the previous day: local = -1
  // gives days -1 and seconds 86399, that is 1969-12-31 23:59:59.
  if (seconds < 0) {
    seconds += kDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  PutDigits(out, year, 4);
  PutDigits(out + 4, month, 2);
  PutDigits(out + 6, day, 2);
  PutDigits(out + 8, seconds / 3600, 2);
  PutDigits(out + 10, seconds / 60 % 60, 2);
  PutDigits(out + 12, seconds % 60, 2);
  out[14] = '\0';
}
