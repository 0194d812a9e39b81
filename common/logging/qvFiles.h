// Small POSIX helpers for every layer, depending on nothing else of the
// system: a file-descriptor owner and reading a file whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qvFiles {

// Owns a file descriptor; -1 owns none.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // closes the one held (its close result unchecked) and takes fd
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; false when the close failed (errno tells why), which after
    // writing means the data may not have arrived.
    bool close() noexcept {
        if (fd_ < 0) return true;
        return ::close(release()) == 0;
    }

  private:
    int fd_;
};

// Reads fd to its end, retrying interrupted reads. False on a read error
// (errno tells why); out keeps what was read before.
inline bool read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

namespace detail {
// The rest of an open file, reserving `expected` bytes; absent on a read
// error, with errno kept across the close.
inline std::optional<std::string> read_rest(UniqueFd file, std::size_t expected) {
    std::string content;
    content.reserve(expected);
    if (read_all(file.get(), content)) return content;
    const int error = errno;
    file.reset();
    errno = error;
    return std::nullopt;
}
}  // namespace detail

// The whole content of a file; absent when it cannot be opened or read, a
// directory included (errno tells why).
inline std::optional<std::string> read_file(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    const auto size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    return detail::read_rest(std::move(file), size);
}

// The whole content of a regular file; absent when it cannot be opened or
// read, or is no regular file: a FIFO or a device would block the reader or
// feed it endlessly (errno tells why: EISDIR, EINVAL for the other kinds),
// or is larger than max_bytes (EFBIG).
inline std::optional<std::string> read_regular_file(const std::string& path,
                                                    std::size_t max_bytes = SIZE_MAX) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return std::nullopt;
    std::optional<std::string> content =
        detail::read_rest(std::move(file), static_cast<std::size_t>(st.st_size));
    if (content && content->size() > max_bytes) {  // it grew while it was read
        errno = EFBIG;
        return std::nullopt;
    }
    return content;
}

}  // namespace qvFiles
