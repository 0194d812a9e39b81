// printf-style substitution with the semantics of Python's "%" operator.
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvLog2.h"

namespace qvLog2 {

namespace {

// Numbers are formatted and read the same in every locale: once the user's
// locale is active, printf would write "1,5" in a German one.
class ClassicNumbers {
  public:
    ClassicNumbers() {
        static locale_t classic = newlocale(LC_ALL_MASK, "C", locale_t(0));
        if (classic) previous_ = uselocale(classic);
    }
    ~ClassicNumbers() {
        if (previous_) uselocale(previous_);
    }
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

  private:
    locale_t previous_ = locale_t(0);
};

}  // namespace

std::string number_text(double d) {
    ClassicNumbers classic;
    char buf[64];
    // a whole number as the integer it is (60, not 6e+01), up to where exponents
    // say more than digits
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        std::snprintf(buf, sizeof buf, "%.0f", d == 0 ? 0.0 : d);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // shortest form that reads back the same
    for (int prec = 1; prec <= 17; ++prec) {
        char probe[64];
        std::snprintf(probe, sizeof probe, "%.*g", prec, d);
        if (std::strtod(probe, nullptr) == d) return probe;
    }
    return buf;
}

std::string Arg::text() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(long long i) const { return std::to_string(i); }
        std::string operator()(unsigned long long i) const { return std::to_string(i); }
        std::string operator()(double d) const { return number_text(d); }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
    };
    return std::visit(Visitor{}, v_);
}

long long Arg::as_integer() const {
    if (auto p = std::get_if<long long>(&v_)) return *p;
    if (auto p = std::get_if<unsigned long long>(&v_)) return static_cast<long long>(*p);
    if (auto p = std::get_if<double>(&v_)) return static_cast<long long>(*p);
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
    if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
    return 0;
}

double Arg::as_double() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<std::string>(&v_)) {
        ClassicNumbers classic;
        return std::strtod(p->c_str(), nullptr);
    }
    return static_cast<double>(as_integer());
}

namespace {

std::string render(const std::string& spec_flags, char conv, const Arg& arg) {
    // spec_flags holds flags, width and precision, already validated
    std::string spec = "%" + spec_flags;
    char buf[512];
    switch (conv) {
        case 's':
        case 'r': {
            std::string text = arg.text();
            // width/precision apply to the text; snprintf with %s does exactly that
            spec += 's';
            int n = std::snprintf(nullptr, 0, spec.c_str(), text.c_str());
            std::string out(static_cast<size_t>(n < 0 ? 0 : n), '\0');
            std::snprintf(out.data(), out.size() + 1, spec.c_str(), text.c_str());
            return out;
        }
        case 'c': {
            std::string text = arg.text();
            return text.empty() ? text : text.substr(0, 1);
        }
        case 'd':
        case 'i':
        case 'u':
            spec += "lld";
            std::snprintf(buf, sizeof buf, spec.c_str(), arg.as_integer());
            return buf;
        case 'x':
        case 'X':
        case 'o':
            spec += "ll";
            spec += conv;
            std::snprintf(buf, sizeof buf, spec.c_str(),
                          static_cast<unsigned long long>(arg.as_integer()));
            return buf;
        default:  // f F e E g G
            spec += conv;
            std::snprintf(buf, sizeof buf, spec.c_str(), arg.as_double());
            return buf;
    }
}

}  // namespace

std::string format(std::string_view fmt, const std::vector<Arg>& args) {
    ClassicNumbers classic;
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision]conversion
        size_t j = i + 1;
        std::string flags;
        while (j < fmt.size() && std::strchr("-+ #0", fmt[j]) && flags.size() < 5)
            flags += fmt[j++];
        std::string width;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && width.size() < 3)
            width += fmt[j++];
        std::string precision;
        if (j < fmt.size() && fmt[j] == '.') {
            precision = ".";
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && precision.size() < 4)
                precision += fmt[j++];
        }
        if (j >= fmt.size() || !std::strchr("srcdiuxXofFeEgG", fmt[j]) || next >= args.size()) {
            // not a conversion we fill: keep the text as written
            out += fmt.substr(i, (j < fmt.size() ? j + 1 : j) - i);
            i = j < fmt.size() ? j + 1 : j;
            continue;
        }
        out += render(flags + width + precision, fmt[j], args[next++]);
        i = j + 1;
    }
    for (; next < args.size(); ++next) {
        out += ' ';
        out += args[next].text();
    }
    return out;
}

}  // namespace qvLog2
