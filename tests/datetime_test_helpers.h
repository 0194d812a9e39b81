// A fixed "now" in a given local zone for the date and time tests.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "qvDateTime.h"
#include "qvDateTime_fuzzy.h"

namespace dttest {

// Central European time as a POSIX rule, so no zone database is needed:
// DST from the last Sunday of March 02:00 to the last Sunday of October 03:00.
inline constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ and fixes the module's clock at a local wall-clock time; restores
// both when it goes.
class FixedNow {
  public:
    FixedNow(const char* tz, int year, int month, int day, int hour, int minute, int second = 0,
             int microsecond = 0) {
        if (const char* old = std::getenv("TZ")) saved_tz_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
        now_ =
            qvDateTime::make_local_timestamp(year, month, day, hour, minute, second, microsecond);
        const auto instant = qvDateTime::local_to_system(now_);
        if (!instant) throw std::runtime_error("no instant for the fixed now");
        saved_clock_ = qvDateTime::set_clock([at = *instant] { return at; });
    }
    ~FixedNow() {
        qvDateTime::set_clock(saved_clock_);
        if (saved_tz_)
            ::setenv("TZ", saved_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    FixedNow(const FixedNow&) = delete;
    FixedNow& operator=(const FixedNow&) = delete;

    qvDateTime::local_timestamp now() const { return now_; }

  private:
    std::optional<std::string> saved_tz_;
    qvDateTime::Clock saved_clock_;
    qvDateTime::local_timestamp now_;
};

}  // namespace dttest
