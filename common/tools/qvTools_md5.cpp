// MD5 digests of files.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "qvLog2.h"
#include "qvTools.h"

namespace qvTools {

namespace {

// Each fread asks for this many bytes, so memory use stays at one 128 KiB block whatever the file
// size.
constexpr size_t kBlockSize = 131072;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Feeds the file block by block into an OpenSSL MD5 context. Returns the 16-byte digest either as
// 32 lowercase hex characters or as raw bytes. Failure to open or read throws std::system_error
// carrying errno.
std::string file2md5(const std::string& filename, bool return_hex) {
    qvLog2::Logger& log = qvLog2::get_logger("qv.tools");
    log.debug("md5(%s): <%s> byte blocks", filename, kBlockSize);

    // Both unique_ptrs release the FILE and the digest context on every exit, including the throws
    // below.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename.c_str(), "rb"));
    if (!file)
        throw std::system_error(errno, std::generic_category(), "cannot open [" + filename + "]");
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available");

    std::vector<unsigned char> block(kBlockSize);
    while (true) {
        size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
        // A short read means end of file or a read error, and ferror tells the two apart. fread
        // need not set errno, so EIO stands in when errno is zero.
        if (n < block.size()) {
            if (std::ferror(file.get()))
                throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                        "cannot read [" + filename + "]");
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);

    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so byte 0xA7 gives "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    log.debug("md5(%s): %s", filename, hex);
    if (return_hex) return hex;
    // The raw digest can contain zero bytes; building the string with an explicit length keeps
    // them.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace qvTools
