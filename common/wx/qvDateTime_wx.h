// qvDateTime with wxWidgets: conversions between wxDateTime and zoned timestamps.
#pragma once

#include <wx/datetime.h>

#include "qvDateTime.h"

namespace qvDateTime {

// Today in qvCurrentLocalTimezone as a wxDateTime (midnight): timestamp2wxDate
// of timestamp_now_here(). Before init() it fails like timestamp_now_here().
wxDateTime wx_now_here();

// Midnight of the wxDateTime's date (wx counts months from 0) as a timestamp in
// qvCurrentLocalTimezone; the time of day is not carried over.
//   invalid date: std::invalid_argument "invalid wxDate: ?-?-? ?:? ?.?" (an
//     invalid wxDateTime has no fields to show)
//   a date the timestamp cannot hold (year 0, year 10000): std::invalid_argument,
//     after a debug line with the date's fields
//   before init(): qvExceptions::Error
cZonedTimestamp wxDate2timestamp(const wxDateTime& wxdate);

// The timestamp's date at midnight as a wxDateTime (local time; months from 0).
wxDateTime timestamp2wxDate(const cZonedTimestamp& ts);

}  // namespace qvDateTime
