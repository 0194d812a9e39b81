// The one clock of the module, and the parts of a duration.
#include "qvDateTime.h"

namespace qvDateTime {

namespace {

// A function-local static is created on first use, so set_clock and clock_now can run while other
// translation units are still being statically initialised.
Clock& installed_clock() {
    static Clock clock;
    return clock;
}

}  // namespace

Clock set_clock(Clock clock) {
    Clock previous = std::move(installed_clock());
    installed_clock() = std::move(clock);
    return previous;
}

std::chrono::system_clock::time_point clock_now() {
    const Clock& clock = installed_clock();
    return clock ? clock() : std::chrono::system_clock::now();
}

duration_parts split_duration(duration d) {
    using namespace std::chrono;
    // floor rounds toward negative infinity, so the remainder is never negative: -1.5 seconds
    // gives -1 day, 86398 seconds and 500000 microseconds.
    const auto whole_days = floor<days>(d);
    const auto rest = d - whole_days;
    return {whole_days.count(), static_cast<int>(duration_cast<seconds>(rest).count()),
            static_cast<int>((rest % seconds(1)).count())};
}

}  // namespace qvDateTime
