// libFuzzer target: typed date fragments on arbitrary bytes, at a fixed now on
// a leap day in a zone with DST. Every candidate has a label, a candidate with
// data has a text form, and no text gives more than a few dozen candidates.
//
// fuzz-sources: common/datetime/qvDateTime_*.cpp common/logging/qvLog2*.cpp
// fuzz-sources: common/logging/qvI18N*.cpp common/logging/qvExceptions*.cpp
// fuzz-libs: -ldl -lpthread
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvDateTime_fuzzy.h"

namespace {

void fix_now() {
    static const bool done = [] {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        const auto now = qvDateTime::local_to_system(
            qvDateTime::make_local_timestamp(2024, 2, 29, 23, 45, 10, 500000));
        if (!now) std::abort();
        qvDateTime::set_clock([at = *now] { return at; });
        return true;
    }();
    (void)done;
}

void check(const std::vector<qvDateTime::cFuzzyMatch>& matches, size_t patterns) {
    if (matches.size() > qvDateTime::kMostFuzzyMatches + patterns) std::abort();
    for (const auto& match : matches) {
        if (match.label.empty()) std::abort();
        if (match.data && match.data->format_accurately().empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fix_now();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(qvDateTime::str2fuzzy_timestamp_matches(text), 0);
    check(qvDateTime::str2fuzzy_timestamp_matches(text, std::chrono::hours(8),
                                                  {{"%d %b %Y %H:%M", qvDateTime::acc_minutes}}),
          1);
    return 0;
}
