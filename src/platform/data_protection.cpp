/*
 * Seals strings with AES-256-GCM under a key kept in a file in the user's configuration folder. A
 * sealed string holds a readable header (magic, version, description, nonce), then the ciphertext
 * and the tag; the header and the caller's entropy are authenticated but not encrypted, and the
 * entropy is not stored. protect creates the key file if there is none, while unprotect only loads
 * an existing one. Both read the key anew on each call and wipe their copy afterwards. A failure
 * to find the key path is kept in the protector and reported by these calls.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/unique_fd.h"

namespace vorda::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "VSEA";
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// The largest length the two-byte field in the header can hold.
constexpr size_t kMaxDescription = 0xFFFF;

// Frees the context on each early return; EVP_CIPHER_CTX_free also clears the key material in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Keys are wiped from the stack when they go out of scope.
struct KeyGuard {
  // A reference, so the guard wipes the caller's own key; declare it after that key so that it is
  // destroyed first.
  SealKey& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

Error cryptoError(std::string_view what) { return Error(fmt::format("sealing: {} failed", what)); }

// A null output buffer tells OpenSSL that the bytes are associated data. Call it after key and
// nonce are set and before any payload. The cast to int relies on the callers' size limits.
bool feedAad(EVP_CIPHER_CTX* ctx, std::string_view aad, bool encrypt) {
  if (aad.empty()) return true;
  int len = 0;
  const int n = static_cast<int>(aad.size());
  return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), n) == 1
                 : EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), n) == 1;
}
}  // namespace

Result<std::string> sealWithKey(const SealKey& key, std::string_view plain, std::string_view description,
                                std::string_view entropy) {
  if (description.empty()) description = kDefaultSealDescription;
  if (description.size() > kMaxDescription) return fail("sealing: description too long");
  // OpenSSL takes lengths as int; the limit of 1073741823 bytes stays well inside that.
  if (plain.size() > static_cast<size_t>(INT32_MAX / 2) || entropy.size() > static_cast<size_t>(INT32_MAX / 2))
    return fail("sealing: data too large");

  std::string out;
  // The final size: a 5-byte description and 10 bytes of data take 4 + 3 + 5 + 12 + 10 + 16 = 50
  // bytes.
  out.reserve(kMagic.size() + 3 + description.size() + kNonceLen + plain.size() + kTagLen);
  out.append(kMagic);
  out.push_back(static_cast<char>(kSealVersion));
  // High byte first: a length of 300 is stored as 1 and 44, and unsealWithKey reads back 1 * 256 +
  // 44.
  out.push_back(static_cast<char>((description.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(description.size() & 0xFF));
  out.append(description);
  std::string nonce(kNonceLen, '\0');
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
  // Sealing the same text twice therefore gives different results.
  if (RAND_bytes(bytes(nonce), static_cast<int>(kNonceLen)) != 1) return fail(cryptoError("random nonce"));
  out.append(nonce);
  const size_t headerLen = out.size();

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(cryptoError("cipher context"));
  // The nonce length has to be set before the nonce itself, hence the set-up in two steps.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1)
    return fail(cryptoError("cipher set-up"));
  // Header first, then entropy: unsealWithKey must feed them in the same order or the tag will not
  // match.
  if (!feedAad(ctx.get(), std::string_view(out).substr(0, headerLen), true) || !feedAad(ctx.get(), entropy, true))
    return fail(cryptoError("associated data"));

  out.resize(headerLen + plain.size() + kTagLen);
  int len = 0;
  // Empty data is allowed and gives just a header and a tag.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), bytes(out) + headerLen, &len, bytes(plain), static_cast<int>(plain.size())) != 1)
    return fail(cryptoError("encryption"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + headerLen + len, &fin) != 1) return fail(cryptoError("encryption"));
  if (static_cast<size_t>(len + fin) != plain.size()) return fail(cryptoError("encryption"));
  // The tag exists only after the final call; it goes right behind the ciphertext, which in GCM is
  // as long as the plain text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          bytes(out) + headerLen + plain.size()) != 1)
    return fail(cryptoError("tag"));
  return out;
}

// Checks the layout before any cryptography, so foreign, truncated or newer data gets its own
// message. Nothing decrypted is returned until the tag has been verified.
Result<std::string> unsealWithKey(const SealKey& key, std::string_view sealed, std::string_view entropy) {
  if (sealed.size() < kMagic.size() || sealed.substr(0, kMagic.size()) != kMagic)
    return fail("unsealing: not sealed data");
  if (sealed.size() < kMagic.size() + 3) return fail("unsealing: sealed data truncated");
  const auto version = static_cast<std::uint8_t>(sealed[kMagic.size()]);
  if (version != kSealVersion) return fail(fmt::format("unsealing: unsupported sealed-data version {}", version));
  // The casts to an unsigned byte matter where char is signed: a byte of 200 would otherwise turn
  // negative and spoil the sum.
  const size_t descLen = (static_cast<size_t>(static_cast<std::uint8_t>(sealed[kMagic.size() + 1])) << 8) |
                         static_cast<std::uint8_t>(sealed[kMagic.size() + 2]);
  const size_t headerLen = kMagic.size() + 3 + descLen + kNonceLen;
  // The stored description length is not yet authenticated, so it is checked against the real size
  // here. This also keeps the subtraction for the ciphertext below from wrapping around.
  if (sealed.size() < headerLen + kTagLen) return fail("unsealing: sealed data truncated");
  if (entropy.size() > static_cast<size_t>(INT32_MAX / 2) || sealed.size() > static_cast<size_t>(INT32_MAX / 2))
    return fail("unsealing: data too large");

  const std::string_view header = sealed.substr(0, headerLen);
  const std::string_view nonce = header.substr(headerLen - kNonceLen);
  const std::string_view cipher = sealed.substr(headerLen, sealed.size() - headerLen - kTagLen);
  // A copy, because the OpenSSL control call takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - kTagLen));

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(cryptoError("cipher context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1)
    return fail(cryptoError("cipher set-up"));
  // The header is fed as received, so a changed description or nonce makes the final step fail.
  if (!feedAad(ctx.get(), header, false) || !feedAad(ctx.get(), entropy, false))
    return fail(cryptoError("associated data"));

  std::string plain(cipher.size() + kTagLen, '\0');  // room for any final block; GCM adds none
  int len = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1)
    return fail(cryptoError("decryption"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), bytes(tag)) != 1)
    return fail(cryptoError("tag"));
  int fin = 0;
  // The tag is compared here; on a mismatch the unverified text is wiped before returning.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("unsealing: the data is invalid (sealed with another key or entropy, or damaged)");
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

// Takes the first usable of XDG_CONFIG_HOME, HOME and the password database; relative paths are
// ignored. With only HOME=/srv/app set, the result is /srv/app/.config/vorda-agent/seal.key.
Result<fs::path> defaultSealKeyPath() {
  const fs::path tail = fs::path("vorda-agent") / "seal.key";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / tail;
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h && fs::path(h).is_absolute()) {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // pw_dir points into buf, so it is copied to home before buf goes away.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return fail("sealing: no home folder for the sealing key");
  return home / ".config" / tail;
}

DataProtector DataProtector::forCurrentUser() {
  auto p = defaultSealKeyPath();
  if (!p) return DataProtector(fs::path(), p.error());
  return DataProtector(*p);
}

Result<std::string> DataProtector::protect(std::string_view plain, std::string_view description,
                                           std::string_view entropy) const {
  if (pathError_) return fail(*pathError_);
  auto key = loadOrCreateSealKey(keyPath_);
  if (!key) return fail(key.error());
  KeyGuard guard{*key};
  return sealWithKey(*key, plain, description, entropy);
}

// Never creates a key: a new one could not open data sealed earlier, so a missing file is an
// error.
Result<std::string> DataProtector::unprotect(std::string_view sealed, std::string_view entropy) const {
  if (pathError_) return fail(*pathError_);
  auto key = loadSealKey(keyPath_);
  if (!key) return fail(key.error());
  KeyGuard guard{*key};
  return unsealWithKey(*key, sealed, entropy);
}

Result<SealKey> loadSealKey(const fs::path& keyPath) {
  // The checks below use this descriptor rather than the path, so the file checked is the file
  // read. O_NOFOLLOW refuses a symbolic link as the last path element.
  const UniqueFd keyFd(::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  const int fd = keyFd.get();
  if (!keyFd) return fail(fmt::format("sealing key {}: {}", keyPath.string(), errnoText(errno)));
  struct stat st {};
  SealKey key{};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "owned by another user";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    problem = "wrong size";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // A key opened to others (restored from a backup, changed by hand) is narrowed back to
    // its owner before use; one that cannot be narrowed is not used.
    problem = "readable by others and cannot be made private";
  } else {
    size_t got = 0;
    // A read may be interrupted or return fewer bytes than asked for. An end of file here means
    // the file shrank after the size check.
    while (got < key.size()) {
      const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = n < 0 ? errnoText(errno) : "wrong size";
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  if (!problem.empty()) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(fmt::format("sealing key {}: {}", keyPath.string(), problem));
  }
  return key;
}

Result<SealKey> loadOrCreateSealKey(const fs::path& keyPath) {
  std::error_code ec;
  // Only a path known to be absent leads to a new key. A dangling link or a path that cannot be
  // examined goes to loadSealKey, which reports the problem.
  if (fs::symlink_status(keyPath, ec).type() != fs::file_type::not_found) return loadSealKey(keyPath);

  if (keyPath.has_parent_path()) {
    if (auto st = makeDirs(keyPath.parent_path(), 0700); !st)
      return fail(Error::wrap("sealing key folder", st.error()));
  }
  SealKey fresh{};
  KeyGuard guard{fresh};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail(cryptoError("random key"));

  // Write the key under a private name, then link it into place: link fails when another caller
  // got there first, and a reader never sees a half-written key.
  static std::atomic<unsigned long> counter{0};
  // Process id and counter keep the names of concurrent callers apart. The file sits in the key's
  // own folder because a hard link cannot cross file systems.
  const fs::path tmp = keyPath.string() + fmt::format(".new.{}.{}", ::getpid(), counter.fetch_add(1));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fmt::format("sealing key {}: {}", tmp.string(), errnoText(errno)));
  (void)::fchmod(fd.get(), 0600);
  std::string problem;
  // A short write leaves errno alone, so clearing it first tells that case from a real error.
  errno = 0;
  if (::write(fd.get(), fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()))
    problem = errno ? errnoText(errno) : "short write";
  else if (::fsync(fd.get()) != 0)
    problem = errnoText(errno);
  // Closed by hand: a failed close of a written file is a failed write.
  if (::close(fd.release()) != 0 && problem.empty()) problem = errnoText(errno);
  // EEXIST means another caller's key is in place, which is no failure.
  if (problem.empty() && ::link(tmp.c_str(), keyPath.c_str()) != 0 && errno != EEXIST) problem = errnoText(errno);
  ::unlink(tmp.c_str());
  if (!problem.empty()) return fail(fmt::format("sealing key {}: {}", keyPath.string(), problem));
  // Read back from the file instead of returning the fresh key, so callers that raced all end up
  // with the one that was linked.
  return loadSealKey(keyPath);
}

}  // namespace vorda::platform
