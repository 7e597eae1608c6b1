/*
 * Turns a secret into text and back in three layers: key file, cipher, base64. Sealing reads the
 * key, making it first if the file is absent, then encrypts and encodes; opening decodes first and
 * never makes a key. Both get the key through ReadKey, whose mutex-guarded cache is the only
 * mutable state in memory shared between calls. Output strings are assigned only after the last
 * step that can fail.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "platform/SettingsStore.h"

namespace envoy {

namespace {

// The protected form: base64 (standard alphabet, padded) of
//   version (1 byte, kFormatVersion) | nonce (12 bytes) | ciphertext | tag (16 bytes).
// The version byte is also the additional authenticated data, so it cannot be altered.
constexpr unsigned char kFormatVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 1 + 12 + 16 = 29 bytes, which is also the whole sealed size of an empty secret.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr const char* kKeyFileName = "machine.key";
constexpr unsigned kKeyDirectoryMode = 0755;

using MachineKey = std::array<unsigned char, kKeySize>;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes as a 24-bit group and writes four 6-bit digits. Without the unsigned casts a
// negative char would be sign-extended over its neighbours.
std::string EncodeBase64(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes are left; the missing ones count as zero bits and show as padding. The
    // single byte 0x4D gives the group 0x4D0000, digits 19 and 16, hence "TQ==".
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: whole groups of four, padding only at the end, unused bits zero, nothing
// else. Anything looser could let two texts stand for one protected form.
bool DecodeBase64(std::string_view text, std::string* bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int digit = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        digit = Base64Digit(text[i + j]);
        if (digit < 0) return false;
      }
      group = (group << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>((group >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
    // Bits under the padding must be zero. "TQ==" gives 0x4D0000 and passes; "TR==" gives
    // 0x4D1000, the same first byte, and is refused for its low 16 bits.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return false;
  }
  *bytes = std::move(out);
  return true;
}

std::string KeyDirectory() {
  std::string store = SettingsStore::DefaultPath();
  size_t slash = store.rfind('/');
  return slash == std::string::npos ? std::string(".") : store.substr(0, slash);
}

// The last key read, with the identity of its file, so that reading many protected fields does
// not read the file each time. A key file is never rewritten in place: a new file (another
// root, or one made after a deletion) has another identity (device, inode, change time) and
// is read afresh.
struct KeyCache {
  std::mutex mutex;
  bool valid = false;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed {};
  MachineKey key{};
};

// Allocated once and never freed, so a thread that still reads a key while static objects are
// destroyed at exit finds a live mutex.
KeyCache& Cache() {
  static KeyCache* cache = new KeyCache;
  return *cache;
}

enum class KeyRead { Ok, Absent, Damaged };

// Reads the key at `path`. Absent: there is no file; Damaged: it cannot be read or does not
// hold exactly kKeySize bytes (*err says which).
KeyRead ReadKey(const std::string& path, MachineKey* key, std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return KeyRead::Absent;
    *err = "cannot read the machine key " + path + ": " + std::strerror(errno);
    return KeyRead::Damaged;
  }
  // The identity is taken from the open descriptor, not the path, so it belongs to the very file
  // the bytes are read from even if the name is replaced meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = "cannot read the machine key " + path + ": " + std::strerror(errno);
    close(fd);
    return KeyRead::Damaged;
  }
  KeyCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.valid && cache.path == path && cache.device == st.st_dev &&
        cache.inode == st.st_ino && cache.changed.tv_sec == st.st_ctim.tv_sec &&
        cache.changed.tv_nsec == st.st_ctim.tv_nsec) {
      *key = cache.key;
      close(fd);
      return KeyRead::Ok;
    }
  }
  MachineKey bytes{};
  size_t got = 0;
  unsigned char extra;
  while (got < kKeySize) {
    ssize_t n = read(fd, bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // One byte more is asked for to catch a longer file: 33 bytes fill the key and leave more == 1,
  // while 31 end the loop with got == 31. Both count as damaged.
  ssize_t more = got == kKeySize ? read(fd, &extra, 1) : 0;
  close(fd);
  if (got != kKeySize || more != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    *err = "the machine key " + path + " is damaged (it must hold exactly 32 bytes)";
    return KeyRead::Damaged;
  }
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.valid = true;
    cache.path = path;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    cache.changed = st.st_ctim;
    cache.key = bytes;
  }
  *key = bytes;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return KeyRead::Ok;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes a new key file. It is written whole under a temporary name and then linked to its
// final name, which fails if another process got there first: the key file is therefore
// either absent or complete, and the first one made is the one every process uses.
bool CreateKey(const std::string& dir, const std::string& path, std::string* err) {
  std::string dir_err;
  if (!MakeDirectories(dir, kKeyDirectoryMode, &dir_err)) {
    *err = "cannot create the machine key " + path + ": " + dir_err;
    return false;
  }
  MachineKey bytes{};
  unsigned char tag[8];
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1 ||
      RAND_bytes(tag, sizeof tag) != 1) {
    *err = "cannot create the machine key " + path + ": no random numbers";
    return false;
  }
  std::string temp = path + ".new-" + std::to_string(getpid()) + "-";
  // Each random byte gives one character from its low four bits, so the suffix has eight. O_EXCL
  // below refuses a name that exists anyway.
  for (unsigned char c : tag) temp += kLowerHexDigits[c & 15];
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    *err = "cannot create the machine key " + path + ": " + std::strerror(errno);
    return false;
  }
  GiveNewFileToDirectoryOwner(fd, dir);
  // The mode given to open is narrowed by the umask, so fchmod sets it exactly. fsync comes before
  // the link below, so that the final name is not given to a file whose bytes may not have reached
  // the disk.
  bool written =
      fchmod(fd, 0600) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // Kept at once, since the calls that follow may change errno.
  int write_errno = errno;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    unlink(temp.c_str());
    *err = "cannot create the machine key " + path + ": " + std::strerror(write_errno);
    return false;
  }
  int linked = link(temp.c_str(), path.c_str());
  int link_errno = errno;
  unlink(temp.c_str());
  // EEXIST is success here: another process linked its key first, and this one is dropped with its
  // temporary name. That is why no key is handed back; the caller must read the file.
  if (linked != 0 && link_errno != EEXIST) {
    *err = "cannot create the machine key " + path + ": " + std::strerror(link_errno);
    return false;
  }
  // Syncing the directory makes the new name last through a crash. The key is usable already, so a
  // failure here is not reported.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

// Owns one OpenSSL context and frees it on every return path of Seal and Open. get() is null when
// the allocation failed.
class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Lays out one buffer and encrypts straight into it: version at 0, nonce at 1, ciphertext at 13,
// tag right after. For a five-byte secret the tag starts at 18 and the total is 34.
bool Seal(const MachineKey& key, std::string_view secret, std::string* sealed) {
  std::string out(kOverhead + secret.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kFormatVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + secret.size();
  // Each call needs a fresh nonce, because GCM loses its guarantees when one is used twice under
  // the same key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return false;
  CipherContext ctx;
  int len = 0;
  // An update with a null output feeds the version byte as authenticated data. The tag exists only
  // after the final step, so it is fetched last.
  if (!ctx.get() ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return false;
  }
  *sealed = std::move(out);
  return true;
}

bool Open(const MachineKey& key, const std::string& sealed, std::string* secret) {
  auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // The size is tested first, so bytes[0] exists and text_size cannot wrap below zero.
  if (sealed.size() < kOverhead || bytes[0] != kFormatVersion) return false;
  size_t text_size = sealed.size() - kOverhead;
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  unsigned char tag[kTagSize];
  memcpy(tag, cipher + text_size, kTagSize);
  std::string out(text_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  CipherContext ctx;
  int len = 0;
  // The updates produce plaintext before anything is verified; only the final step compares the
  // tag. *secret is therefore set after it, and on failure the unverified bytes are wiped.
  if (!ctx.get() ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, cipher, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  *secret = std::move(out);
  return true;
}

}  // namespace

std::string MachineKeyPath() { return KeyDirectory() + "/" + kKeyFileName; }

bool ProtectSecret(std::string_view secret, std::string* protected_text, std::string* err) {
  std::string path = MachineKeyPath();
  MachineKey key{};
  std::string key_err;
  KeyRead read = ReadKey(path, &key, &key_err);
  if (read == KeyRead::Absent) {
    if (!CreateKey(KeyDirectory(), path, &key_err)) {
      if (err) *err = key_err;
      return false;
    }
    // Read back even after CreateKey succeeded, since the file may hold another process's key.
    read = ReadKey(path, &key, &key_err);
  }
  if (read != KeyRead::Ok) {
    // ReadKey leaves key_err empty for Absent, so that case needs its own text.
    if (err) *err = read == KeyRead::Absent ? "the machine key " + path + " vanished" : key_err;
    return false;
  }
  std::string sealed;
  bool ok = Seal(key, secret, &sealed);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    if (err) *err = "cannot protect the secret: the cipher failed";
    return false;
  }
  *protected_text = EncodeBase64(sealed);
  return true;
}

bool UnprotectSecret(std::string_view text, std::string* secret) {
  std::string sealed;
  // Text that cannot be a sealed form is turned away before the key file is touched: a
  // six-character password already fails on its length.
  if (!DecodeBase64(text, &sealed) || sealed.size() < kOverhead) return false;
  MachineKey key{};
  std::string key_err;
  if (ReadKey(MachineKeyPath(), &key, &key_err) != KeyRead::Ok) return false;
  bool ok = Open(key, sealed, secret);
  OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

}  // namespace envoy
