// Helpers shared by the qvCfg2 sources; not part of the module's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvCfg2.h"
#include "qvLog2.h"

namespace qvCfg2::detail {

inline qvLog2::Logger& log() { return qvLog2::get_logger("qv.cfg"); }

// Bytes in `encoding` -> UTF-8 text, and back. Throw DecodingError on bytes
// (or text) the encoding cannot carry and on an encoding iconv does not know.
std::string decode(std::string_view bytes, const std::string& encoding);
std::string encode(std::string_view text, const std::string& encoding);

// Decodes the bytes and parses them as one INI stream.
Options parse_INI_bytes(std::string_view bytes, const std::string& encoding,
                        std::string_view description);

}  // namespace qvCfg2::detail
