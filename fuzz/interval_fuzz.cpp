// libFuzzer target: typed intervals on arbitrary bytes. str2interval gives a
// non-negative duration or nothing, and both short forms take what it gives.
//
// fuzz-sources: common/datetime/qvDateTime_*.cpp common/logging/qvLog2*.cpp
// fuzz-sources: common/logging/qvI18N*.cpp common/logging/qvExceptions*.cpp
// fuzz-libs: -ldl -lpthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvDateTime_intervals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto interval = qvDateTime::str2interval(text);
    if (!interval) return 0;
    if (*interval < qvDateTime::duration::zero()) std::abort();
    if (qvDateTime::format_interval_medically(*interval).empty()) std::abort();
    // only a zero interval has the empty text
    if (qvDateTime::format_interval(*interval).empty() != (*interval < std::chrono::seconds(1)))
        std::abort();
    return 0;
}
