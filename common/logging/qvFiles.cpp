/*
 * Replaces a file whole by writing a private temporary file in the same directory, syncing it and
 * renaming it over the target; the owner and mode of a replaced regular file carry over, and a
 * failure after creation removes the temporary file and reports the step with errno.
 */
#include "qvFiles.h"

#include <cstdlib>

namespace qvFiles {

namespace {

// "a/b" gives "a", "/x" gives "/", "x" gives ".".
std::string directory_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

std::string base_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// the rename reaches the disk with the directory; a directory that cannot be
// synced (some file systems) leaves the rename as durable as the system makes it
void sync_directory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets EIO so the caller still finds a reason in errno.
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<TempFile> create_temp_beside(const std::string& target) {
    std::string name = directory_of(target) + "/." + base_of(target) + ".XXXXXX";
    // mkostemp creates with O_EXCL: a planted file or link under the name fails it
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    // errno is saved across the close and unlink so the caller sees the fchmod error.
    if (::fchmod(fd.get(), 0600) != 0) {
        const int error = errno;
        fd.reset();
        ::unlink(name.c_str());
        errno = error;
        return std::nullopt;
    }
    return TempFile{std::move(fd), std::move(name)};
}

std::optional<ReplaceFailure> replace_file(const std::string& target, std::string_view content,
                                           mode_t new_mode) {
    std::optional<TempFile> temp = create_temp_beside(target);
    if (!temp) return ReplaceFailure{"create", errno};
    auto fail = [&](const char* step) {
        // errno is read before close and unlink can change it; zero becomes EIO.
        const int error = errno ? errno : EIO;
        temp->fd.reset();
        ::unlink(temp->name.c_str());
        return ReplaceFailure{step, error};
    };
    struct stat old_st {};
    // lstat sees a link as no regular file, so a link gets new_mode and the rename replaces the
    // link itself.
    const bool replacing = ::lstat(target.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
    const int fd = temp->fd.get();
    if (replacing) {
        struct stat now {};
        if (::fstat(fd, &now) != 0) return fail("create");
        if ((now.st_uid != old_st.st_uid || now.st_gid != old_st.st_gid) &&
            ::fchown(fd, old_st.st_uid, old_st.st_gid) != 0)
            return fail("keep the owner of");
    }
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    if (::fchmod(fd, replacing ? old_st.st_mode & 07777 : new_mode) != 0)
        return fail("set the mode of");
    if (!write_all(fd, content) || ::fsync(fd) != 0) return fail("write");
    // A failed close may mean the data never arrived, so it counts as a failed write.
    if (!temp->fd.close()) return fail("write");
    if (::rename(temp->name.c_str(), target.c_str()) != 0) return fail("rename");
    sync_directory(directory_of(target));
    return std::nullopt;
}

}  // namespace qvFiles
