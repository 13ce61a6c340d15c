// The times --since and --until accept, read as local time:
//   "2026-12-25 17:35:12", "2026-12-25 17:35", "2026-12-25" (midnight),
//   "17:35:12", "17:35" (today), "now", "today", "yesterday", "tomorrow",
//   "@1766684112" (seconds since 1970), and spans relative to now:
//   "-1h", "+30min", "5 min ago", "1h 30min ago", "2 days ago".
// Span units: us, ms, s, sec, second(s), m, min, minute(s), h, hour(s),
// d, day(s), w, week(s), M, month(s), y, year(s); a number without a unit
// counts seconds.
#pragma once

#include <cstdint>
#include <string_view>

namespace plexorlog {

// Milliseconds since 1970 for `text`, with `nowMillis` as the present; false
// when the text is none of the forms above.
bool parseTimeText(std::string_view text, int64_t nowMillis, int64_t &millis);

}  // namespace plexorlog
