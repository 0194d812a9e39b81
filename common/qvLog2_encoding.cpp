// The encoding in which the log shows byte strings.
#include <langinfo.h>
#include <iconv.h>

#include <stdexcept>

#include "qvI18N.h"
#include "qvLog2.h"

namespace qvLog2 {

namespace {
// A function-local static, so the encoding is "ascii" from its first use, whatever order statics
// are set up in.
std::string& current_string_encoding() {
    static std::string enc = "ascii";
    return enc;
}

// An encoding counts as known when iconv can open a conversion from it to UTF-8; the descriptor is
// closed at once.
bool encoding_known(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}
}  // namespace

const std::string& string_encoding() { return current_string_encoding(); }

bool set_string_encoding(std::optional<std::string> encoding) {
    Logger& log = get_logger("qv.logging");
    if (encoding) {
        if (!encoding_known(*encoding))
            throw std::invalid_argument("unknown encoding: " + *encoding);
        // Reached only after the check, so an unknown name leaves the current encoding as it was.
        current_string_encoding() = *encoding;
        log.info("setting string encoding to <%s> (explicit)", *encoding);
        return true;
    }
    // this runtime has no configurable default conversion encoding: it counts as ASCII
    if (auto actual = qvI18N::locale_actual_encoding()) {
        current_string_encoding() = *actual;
        log.info("setting string encoding to <%s> (locale)", *actual);
        return true;
    }
    // With no codeset in the locale name, nl_langinfo's answer is taken without the iconv check.
    current_string_encoding() = qvI18N::locale_recommended_encoding();
    log.info("setting string encoding to <%s> (locale recommendation)", current_string_encoding());
    return true;
}

}  // namespace qvLog2
