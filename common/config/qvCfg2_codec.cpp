// Text encodings of configuration files.
#include "qvCfg2_internal.h"
#include "qvText.h"

namespace qvCfg2::detail {

namespace {

// wrong bytes or an unknown encoding, in the configuration's own error
std::string convert(std::string_view in, const std::string& from, const std::string& to,
                    const std::string& encoding) {
    // qvText errors become DecodingError so configuration callers catch a single type; a
    // conversion error's byte offset goes into the message, with its own wording when the encoding
    // is a UTF-8 name.
    try {
        return qvText::convert(in, from, to, qvText::OnBad::Throw);
    } catch (const qvText::UnknownEncoding&) {
        throw DecodingError("unknown encoding [" + encoding + "]");
    } catch (const qvText::ConversionError& e) {
        if (qvText::is_utf8_name(encoding))
            throw DecodingError("invalid UTF-8 at byte " + std::to_string(e.offset()));
        throw DecodingError("cannot convert between [" + encoding + "] and UTF-8 at byte " +
                            std::to_string(e.offset()));
    }
}

}  // namespace

// The encoding name is passed twice: once as the conversion side and once for messages; decode and
// encode differ only in direction.
std::string decode(std::string_view bytes, const std::string& encoding) {
    return convert(bytes, encoding, "UTF-8", encoding);
}

std::string encode(std::string_view text, const std::string& encoding) {
    return convert(text, "UTF-8", encoding, encoding);
}

}  // namespace qvCfg2::detail
