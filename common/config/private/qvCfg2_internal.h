// Helpers shared by the qvCfg2 sources; not part of the module's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvCfg2.h"
#include "qvLog2.h"

namespace qvCfg2::detail {

// Owns a POSIX file descriptor.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // closes now and reports whether the close succeeded (errno tells why not)
    bool close();

  private:
    int fd_;
};

inline qvLog2::Logger& log() { return qvLog2::get_logger("qv.cfg"); }

// Bytes in `encoding` -> UTF-8 text, and back. Throw DecodingError on bytes
// (or text) the encoding cannot carry and on an encoding iconv does not know.
std::string decode(std::string_view bytes, const std::string& encoding);
std::string encode(std::string_view text, const std::string& encoding);

// The whole content of a regular file; absent when it cannot be opened or
// read, or is no regular file (a directory, a FIFO, a device). errno tells why.
std::optional<std::string> read_file(const std::string& name);

// Decodes the bytes and parses them as one INI stream.
Options parse_INI_bytes(std::string_view bytes, const std::string& encoding,
                        std::string_view description);

}  // namespace qvCfg2::detail
