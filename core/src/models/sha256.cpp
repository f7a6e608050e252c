/*
 * Streams a file through OpenSSL's SHA-256 in 1 MiB blocks, so memory use does not grow with the
 * file, and turns the digest into hex text. A failed open or read comes back as an error, never as
 * a digest of part of the file.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/os_error.h"
#include "models/models.h"

namespace brindlecast_core::models {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const brindlecast_base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned) return Err(brindlecast_base::errno_text());
  const int fd = owned.get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Err("sha256: digest unavailable");
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  constexpr size_t kBlock = 1 << 20;
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered any bytes, so repeating it skips
      // nothing.
      if (errno == EINTR) continue;
      return Err(brindlecast_base::errno_text());
    }
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two characters per byte: the 32 digest bytes give 64 digits, and a byte 0xa7 becomes 'a' then
  // '7'.
  std::string out(2 * len, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

}  // namespace brindlecast_core::models
