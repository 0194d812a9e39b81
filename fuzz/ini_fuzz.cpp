// libFuzzer target: the INI reader on arbitrary bytes.
//
// fuzz-sources: common/config/qvCfg2_*.cpp
// fuzz-sources: common/logging/qvLog2*.cpp
// fuzz-sources: common/logging/qvExceptions*.cpp common/logging/qvI18N*.cpp
// fuzz-libs: -ldl -lpthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "qvCfg2.h"
#include "qvCfg2_internal.h"

namespace {

// What every successful parse must satisfy, whatever the input.
void check(const qvCfg2::Options& options) {
    for (const auto& [path, value] : options) {
        // a path is a non-empty group and a non-empty option joined by "::";
        // the option name holds neither separator, the group may hold ":"
        size_t sep = path.rfind("::");
        if (sep == std::string::npos || sep == 0 || sep + 2 >= path.size()) std::abort();
        if (path.find_first_of("=:", sep + 2) != std::string::npos) std::abort();
        // stored values are texts or lists of texts, never line ends
        if (auto* text = std::get_if<std::string>(&value)) {
            if (text->find_first_of("\r\n#") != std::string::npos) std::abort();
        } else if (auto* items = std::get_if<std::vector<std::string>>(&value)) {
            for (const auto& item : *items)
                if (item.find_first_of("\r\n") != std::string::npos) std::abort();
        } else {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        check(qvCfg2::detail::parse_INI_bytes(bytes, "utf8", "fuzz input"));
    } catch (const qvCfg2::ParseError&) {
    } catch (const qvCfg2::DecodingError&) {
    }
    return 0;
}
