// The encoding in which the log shows byte strings, and the decoding itself.
#include <stdexcept>

#include "qvI18N_names.h"
#include "qvLog2.h"
#include "qvText.h"

namespace qvLog2 {

namespace {

std::string& current_string_encoding() {
    static std::string enc = "ascii";
    return enc;
}

}  // namespace

const std::string& string_encoding() { return current_string_encoding(); }

std::string decode_bytes(std::string_view bytes, const std::string& encoding) {
    try {
        return qvText::convert(bytes, encoding, "UTF-8", qvText::OnBad::Replace);
    } catch (const qvText::UnknownEncoding&) {
        throw std::invalid_argument("unknown encoding: " + encoding);
    }
}

bool set_string_encoding(std::optional<std::string> encoding) {
    Logger& log = get_logger("qv.logging");
    std::string chosen;
    const char* source = nullptr;
    if (encoding) {
        if (!qvText::can_convert(*encoding, "UTF-8"))
            throw std::invalid_argument("unknown encoding: " + *encoding);
        chosen = *encoding;
        source = "explicit";
    } else if (std::string runtime = qvI18N::runtime_default_encoding(); runtime != "ascii") {
        // never taken here: see runtime_default_encoding()
        chosen = runtime;
        source = "runtime default";
    } else if (auto actual = qvI18N::locale_actual_encoding()) {
        chosen = *actual;
        source = "locale";
    } else {
        chosen = qvI18N::locale_recommended_encoding();
        source = "locale recommendation";
    }
    current_string_encoding() = chosen;
    log.info("setting string encoding to <%s> (source: %s)", chosen, source);
    return true;
}

}  // namespace qvLog2
