// qvDateTime with wxWidgets: conversions between wxDateTime and zoned timestamps.
#include "qvDateTime_wx.h"

#include <stdexcept>

#include "qvExceptions.h"
#include "qvLog2.h"

namespace qvDateTime {

namespace {

qvLog2::Logger& log() { return qvLog2::get_logger("qv.datetime"); }

}  // namespace

// The date comes from timestamp_now_here() and passes through timestamp2wxDate, so the result
// keeps only today's date, at local midnight, and drops the current time of day.
wxDateTime wx_now_here() { return timestamp2wxDate(timestamp_now_here()); }

cZonedTimestamp wxDate2timestamp(const wxDateTime& wxdate) {
    // reading the fields of an invalid wxDateTime is an assertion failure in wx
    if (!wxdate.IsValid())
        throw std::invalid_argument(qvLog2::format("invalid wxDate: %s-%s-%s %s:%s %s.%s",
                                                   {"?", "?", "?", "?", "?", "?", "?"}));
    // The zone is read once and is empty before init(); current_local_timezone_repr() then
    // supplies the error text.
    const auto zone = qvCurrentLocalTimezone;
    if (!zone) throw qvExceptions::Error(current_local_timezone_repr());
    const int year = wxdate.GetYear();
    // wxDateTime::Month counts from 0, so wxDateTime::Mar (2) becomes month 3 in the timestamp
    // below.
    const int month = static_cast<int>(wxdate.GetMonth());
    const int day = wxdate.GetDay();
    try {
        return cZonedTimestamp(year, month + 1, day, 0, 0, 0, 0, zone);
    } catch (...) {
        // The logged month is still wx's 0-based value, and the time fields are shown though the
        // timestamp used none of them; the bare throw rethrows the timestamp's own exception
        // unchanged.
        log().debug("invalid wxDate: %s-%s-%s %s:%s %s.%s", year, month, day, int{wxdate.GetHour()},
                    int{wxdate.GetMinute()}, int{wxdate.GetSecond()}, int{wxdate.GetMillisecond()});
        throw;
    }
}

wxDateTime timestamp2wxDate(const cZonedTimestamp& ts) {
    log().debug("setting wx.DateTime from: %s-%s-%s", ts.year(), ts.month(), ts.day());
    // Reverses the month shift: timestamp month 3 becomes wx month 2 (Mar); this constructor gives
    // midnight of that day in local time.
    return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(ts.day()),
                      static_cast<wxDateTime::Month>(ts.month() - 1), ts.year());
}

}  // namespace qvDateTime
