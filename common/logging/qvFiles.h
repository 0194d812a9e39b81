// Small POSIX helpers for every layer, depending on nothing else of the
// system: a file-descriptor owner, reading a file whole, writing all of a
// text, replacing a file's content in one step, and opening a directory
// without following symbolic links.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Writes all of data to fd, retrying interrupted and short writes. False on
// an error (errno tells why; EIO for a write that took nothing).
bool write_all(int fd, std::string_view data);

// A new private file beside target: created exclusively under a fresh name
// (".NAME.XXXXXX" in target's directory), no link followed, mode 0600.
struct TempFile {
    UniqueFd fd;
    std::string name;
};
// absent when it cannot be created (errno tells why)
std::optional<TempFile> create_temp_beside(const std::string& target);

// Why replace_file() failed: the step ("create", "write", "keep the owner
// of", "set the mode of", "rename") and errno.
struct ReplaceFailure {
    std::string step;
    int error = 0;
};

// Replaces target's content whole: the content goes into a private temporary
// file beside it, reaches the disk, takes the mode and owner of the file it
// replaces (new_mode when there is none) and is renamed over target, so a
// reader finds the old content or the new one, whole. A link at target is
// replaced, never written through. On failure the temporary file is gone and
// target is as it was.
std::optional<ReplaceFailure> replace_file(const std::string& target, std::string_view content,
                                           mode_t new_mode = 0600);

// Opens the directory of an absolute path one component at a time, following
// no symbolic link on the way: a link that another account planted in a
// shared directory would lead elsewhere. With create_mode, missing
// components are made with that mode. The answer is an O_PATH descriptor for
// the *at() calls; absent when it cannot be opened (errno tells why: ELOOP
// for a link in the path, EINVAL for a relative path or a ".." in it).
inline UniqueFd open_directory_nofollow(std::string_view path,
                                        std::optional<mode_t> create_mode = std::nullopt) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (dir && !path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir.get(), name.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create_mode) {
            if (::mkdirat(dir.get(), name.c_str(), *create_mode) != 0 && errno != EEXIST)
                return UniqueFd();
            fd = ::openat(dir.get(), name.c_str(), flags);
        }
        if (fd < 0) {
            const int error = errno;
            struct stat st {};
            // O_PATH with O_NOFOLLOW takes a link as a non-directory: say what it is
            const bool link = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            errno = link ? ELOOP : error;
            return UniqueFd();
        }
        dir.reset(fd);
    }
    return dir;
}

}  // namespace qvFiles
