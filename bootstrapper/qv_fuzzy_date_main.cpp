// qv_fuzzy_date: shows what a data-entry field makes of a typed date fragment
// (the ordered candidates) or of a typed interval, for the people who maintain
// such screens and for quick checks. --now fixes the clock so that the output
// can be reproduced.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvCommandLine.h"
#include "qvDateTime.h"
#include "qvDateTime_fuzzy.h"
#include "qvDateTime_intervals.h"
#include "qvI18N.h"
#include "qvLog2.h"

namespace {

// The help text promises exit status 1 when TEXT yields nothing and 2 for a bad command line;
// show_interval and show_matches return the 1, and every command-line check below goes through
// usage_error.
const qvCommandLine::Program kProgram{
    "qv_fuzzy_date",
    {"[--now=YYYY-MM-DDTHH:MM:SS] [--default-time=HH:MM] [--pattern=FMT:ACCURACY]... TEXT",
     "[--now=YYYY-MM-DDTHH:MM:SS] --interval TEXT", "--help | --version"},
    "Prints the candidates for TEXT, one a line: the label and, for a date, a tab,\n"
    "its text form, a tab and its accuracy. FMT is a strptime pattern, ACCURACY a\n"
    "name (years ... subseconds) or its number (1 to 8). With --interval it prints\n"
    "the duration TEXT denotes and its two short forms. The exit status is 1 when\n"
    "TEXT gives nothing, 2 when the command line is wrong.",
    {
        {"now", 0, "YYYY-MM-DDTHH:MM:SS", "the local time to reckon from"},
        {"default-time", 0, "HH:MM", "the time of day of dates typed without one"},
        {"pattern", 0, "FMT:ACCURACY", "one more date pattern; may be repeated"},
        {"interval", 0, "", "read TEXT as a duration"},
    },
    /*dash_digit_words_are_operands=*/true};

// Never returns, so main can treat each failed option check as the end of the run without an else
// branch.
[[noreturn]] void usage_error(const std::string& reason) {
    qvCommandLine::usage_error(kProgram, reason);
}

// Digits of exactly the given count at text[at], as their value.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    // The length is checked before any character is read, so a field cut short by the end of the
    // text is absent rather than read past it; at 3 with count 2 in a 4-character text gives 3 + 2
    // = 5 > 4 and fails.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // Any non-digit, a sign or a space included, makes the whole field absent; the value
        // builds left to right, so "07" gives 0 * 10 + 7 = 7.
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SS" as local time
std::optional<qvDateTime::local_timestamp> parse_now(std::string_view text) {
    // Only the exact 19-character layout passes, with '-' at offsets 4 and 7, 'T' at 10 and ':' at
    // 13 and 16; the digit fields lie between them.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2),
               h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    // The digit fields are not range-checked here; whatever make_local_timestamp rejects by
    // throwing std::invalid_argument becomes absent, and any other exception passes on to the
    // caller.
    try {
        return qvDateTime::make_local_timestamp(*y, *mo, *d, *h, *mi, *s);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// "HH:MM" as a time of day
std::optional<qvDateTime::duration> parse_time_of_day(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    const auto h = digits(text, 0, 2), m = digits(text, 3, 2);
    // Only hours 0 to 23 and minutes 0 to 59 pass, so "24:00" is refused; "07:30" gives 7 h + 30
    // min, a duration of 450 minutes.
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::chrono::hours(*h) + std::chrono::minutes(*m);
}

// "FMT:ACCURACY", split at the last colon (the pattern may hold colons)
std::optional<qvDateTime::fuzzy_pattern> parse_pattern(std::string_view text) {
    const size_t colon = text.rfind(':');
    // "%H:%M:6" gives the pattern "%H:%M" and the accuracy "6"; a colon at offset 0 would leave
    // the pattern empty, so it is refused.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view accuracy = text.substr(colon + 1);
    // The accuracy text is compared with both the name and the decimal number of each entry; the
    // first entry that matches decides, and no match gives absent.
    for (const auto& [value, name] : qvDateTime::_accuracy_strings)
        if (accuracy == name || accuracy == std::to_string(value))
            return qvDateTime::fuzzy_pattern{std::string(text.substr(0, colon)), value};
    return std::nullopt;
}

// "515 days, 3:10:00"
std::string duration_text(qvDateTime::duration d) {
    const auto parts = qvDateTime::split_duration(d);
    std::string text;
    // The days part appears only when non-zero and is singular for 1 and -1; the seconds split as
    // 11400 / 3600 = 3, 11400 / 60 % 60 = 10 and 11400 % 60 = 0, which prints "3:10:00".
    if (parts.days != 0)
        text = std::to_string(parts.days) +
               (parts.days == 1 || parts.days == -1 ? " day, " : " days, ");
    text += qvLog2::format("%d:%02d:%02d",
                           {parts.seconds / 3600, parts.seconds / 60 % 60, parts.seconds % 60});
    // Microseconds are added only when non-zero, zero-padded to six digits, so 5 reads ".000005".
    if (parts.microseconds != 0) text += qvLog2::format(".%06d", {parts.microseconds});
    return text;
}

int show_interval(const std::string& text) {
    // An unreadable interval gives status 1; otherwise the duration and its two formatted forms
    // are printed, each on its own line.
    const auto interval = qvDateTime::str2interval(text);
    if (!interval) {
        std::cerr << "qv_fuzzy_date: [" << text << "] has none of the accepted interval forms\n";
        return 1;
    }
    std::cout << "duration: " << duration_text(*interval) << "\n"
              << "format_interval: " << qvDateTime::format_interval(*interval) << "\n"
              << "format_interval_medically: " << qvDateTime::format_interval_medically(*interval)
              << "\n";
    return 0;
}

int show_matches(const std::string& text, std::optional<qvDateTime::duration> default_time,
                 const std::vector<qvDateTime::fuzzy_pattern>& patterns) {
    // An empty candidate list is the only case with status 1; the candidates are printed in the
    // order the matcher returns them.
    const auto matches = qvDateTime::str2fuzzy_timestamp_matches(text, default_time, patterns);
    if (matches.empty()) {
        std::cerr << "qv_fuzzy_date: no candidates for [" << text << "]\n";
        return 1;
    }
    for (const auto& match : matches) {
        std::cout << match.label;
        // Only a candidate that carries a date gets the two tab-separated columns; a label-only
        // candidate prints its label alone.
        if (match.data)
            std::cout << '\t' << match.data->format_accurately() << '\t'
                      << qvDateTime::_accuracy_strings.at(match.data->accuracy);
        std::cout << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qvI18N::activate_locale();
    const auto arguments = qvCommandLine::parse_or_exit(kProgram, argc, argv);
    const bool interval = arguments.has("interval");
    std::optional<qvDateTime::duration> default_time;
    std::vector<qvDateTime::fuzzy_pattern> patterns;
    // --now is checked in two steps: first the text layout, then whether that local time maps to
    // an instant of the system clock; either failure ends the run as a usage error.
    if (auto v = arguments.value("now")) {
        const auto now = parse_now(*v);
        if (!now) usage_error("--now wants a local time YYYY-MM-DDTHH:MM:SS, not [" + *v + "]");
        const auto instant = qvDateTime::local_to_system(*now);
        if (!instant) usage_error("--now [" + *v + "] is no time the system can hold");
        // From here on the clock answers the fixed instant, so the matching and interval calls
        // below reckon from it; it must be set before them for the output to be reproducible.
        qvDateTime::set_clock([at = *instant] { return at; });
    }
    if (auto v = arguments.value("default-time")) {
        default_time = parse_time_of_day(*v);
        if (!default_time) usage_error("--default-time wants HH:MM, not [" + *v + "]");
    }
    // Each --pattern is parsed and appended in command-line order, and one bad pattern ends the
    // run.
    for (const auto& v : arguments.values("pattern")) {
        const auto pattern = parse_pattern(v);
        if (!pattern) usage_error("--pattern wants FMT:ACCURACY, not [" + v + "]");
        patterns.push_back(*pattern);
    }
    const std::vector<std::string>& words = arguments.operands();
    // All options are checked before this point, so a bad option is reported even when TEXT is
    // missing.
    if (words.empty()) usage_error("no TEXT given");
    // unquoted words on the command line make one text
    std::string text = words.front();
    // Operands are joined with single spaces, so 3 and days given as two words are read as the
    // text "3 days".
    for (size_t i = 1; i < words.size(); ++i) text += " " + words[i];
    // With --interval only duration parsing runs; --default-time and --pattern are still checked
    // above but have no effect.
    if (interval) return show_interval(text);
    return show_matches(text, default_time, patterns);
}
