// libFuzzer target: the decimal to-number conversion and input2decimal on
// arbitrary text, checked against the grammar written as a regular expression
// and by round trips through the to-scientific-string conversion.
//
// fuzz-sources: common/tools/qvTools_decimal.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "qvTools.h"

namespace {

const std::regex& grammar() {
    static const std::regex re(
        R"(^[+-]?(((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)|[iI][nN][fF]([iI][nN][iI][tT][yY])?|[sS]?[nN][aA][nN]\d*)$)");
    return re;
}

void check_text(const std::string& text) {
    std::optional<qvTools::Decimal> d = qvTools::Decimal::from_string(text);
    bool valid = text.size() < 4096 && std::regex_match(text, grammar());
    if (d && text.size() < 4096 && !valid) std::abort();
    // the grammar allows it, the conversion refuses it: only for an exponent
    // out of range
    if (!d && valid && text.find_first_of("eE") == std::string::npos) std::abort();
    if (!d) return;
    std::string s = d->str();
    std::optional<qvTools::Decimal> again = qvTools::Decimal::from_string(s);
    if (!again || again->str() != s) std::abort();
    if (d->kind() == qvTools::Decimal::Kind::Finite && !(*d == *again)) std::abort();
    (void)d->to_double();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    check_text(text);

    auto [ok, value] = qvTools::input2decimal(qvTools::LooseValue(text));
    if (ok != std::holds_alternative<qvTools::Decimal>(value)) std::abort();
    if (!ok) {
        const std::string* rest = std::get_if<std::string>(&value);
        if (!rest || rest->size() > text.size()) std::abort();
    }
    if (size == sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        auto [dok, dvalue] = qvTools::input2decimal(qvTools::LooseValue(d));
        if (!dok) std::abort();  // every double has a text form the conversion takes
    }
    return 0;
}
