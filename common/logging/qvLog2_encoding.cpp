// The encoding in which the log shows byte strings, and the decoding itself.
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "qvI18N_names.h"
#include "qvLog2.h"

namespace qvLog2 {

namespace {

std::string& current_string_encoding() {
    static std::string enc = "ascii";
    return enc;
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_decoder(const std::string& encoding) {
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return IconvHandle(cd);
}

}  // namespace

const std::string& string_encoding() { return current_string_encoding(); }

std::string decode_bytes(std::string_view bytes, const std::string& encoding) {
    IconvHandle cd = open_decoder(encoding);
    if (!cd) throw std::invalid_argument("unknown encoding: " + encoding);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char buf[1024];
    while (in_left > 0) {
        char* dst = buf;
        size_t dst_left = sizeof buf;
        size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in, &in_left, &dst, &dst_left);
        out.append(buf, sizeof buf - dst_left);
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or a truncated sequence at the end: replace one byte, go on
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
            iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

bool set_string_encoding(std::optional<std::string> encoding) {
    Logger& log = get_logger("qv.logging");
    std::string chosen;
    const char* source = nullptr;
    if (encoding) {
        if (!open_decoder(*encoding)) throw std::invalid_argument("unknown encoding: " + *encoding);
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
