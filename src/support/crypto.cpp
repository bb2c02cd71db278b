/*
 * Hashes bytes with SHA-256, in one call or piece by piece, writes bytes as hex, and draws random
 * bytes from the kernel. Hashing goes through a table of function pointers that the first caller
 * fills from libcrypto and later calls share; the random functions never touch it. A hash or
 * random draw that cannot be done ends the process, so callers get no error to check and never a
 * made-up result.
 */
#include "support/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace support::crypto {
namespace {

// libcrypto is loaded on first use: linking it would map it (and run its
// initialisers) at every start of velq, including `velq --version`.
struct Libcrypto {
  // Each pointer stays null when the library or its symbol is not found, so it must be checked
  // before the first call through it.
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_MD_CTX_copy_ex) ctx_copy = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// The static is built once even when several threads arrive together. The handle is never closed,
// so the pointers hold until the process ends.
const Libcrypto& libcrypto() {
  static const Libcrypto lib = [] {
    Libcrypto l;
    void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      // No clean-up at exit: OpenSSL's exit handler, registered once the
      // worker pool exists, would run before the pool's parked threads end
      // and lose each one's OpenSSL state. Without it a thread's state goes
      // with the thread. Only the first initialisation decides, hence
      // init_library() before libcurl's.
      if (auto init = reinterpret_cast<decltype(&OPENSSL_init_crypto)>(dlsym(handle, "OPENSSL_init_crypto")))
        init(OPENSSL_INIT_NO_ATEXIT, nullptr);
      l.digest = reinterpret_cast<decltype(&EVP_Digest)>(dlsym(handle, "EVP_Digest"));
      l.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(dlsym(handle, "EVP_sha256"));
      l.ctx_new = reinterpret_cast<decltype(&EVP_MD_CTX_new)>(dlsym(handle, "EVP_MD_CTX_new"));
      l.ctx_free = reinterpret_cast<decltype(&EVP_MD_CTX_free)>(dlsym(handle, "EVP_MD_CTX_free"));
      l.ctx_copy = reinterpret_cast<decltype(&EVP_MD_CTX_copy_ex)>(dlsym(handle, "EVP_MD_CTX_copy_ex"));
      l.init = reinterpret_cast<decltype(&EVP_DigestInit_ex)>(dlsym(handle, "EVP_DigestInit_ex"));
      l.update = reinterpret_cast<decltype(&EVP_DigestUpdate)>(dlsym(handle, "EVP_DigestUpdate"));
      l.final = reinterpret_cast<decltype(&EVP_DigestFinal_ex)>(dlsym(handle, "EVP_DigestFinal_ex"));
    }
    return l;
  }();
  return lib;
}

[[noreturn]] void sha256_unavailable() {
  // Only possible when libcrypto is missing or broken.
  std::fputs("velq: SHA-256 unavailable\n", stderr);
  std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  const Libcrypto& lib = libcrypto();
  if (!lib.digest || !lib.sha256 ||
      lib.digest(data.data(), data.size(), out.data(), &len, lib.sha256(), nullptr) != 1 || len != out.size()) {
    sha256_unavailable();
  }
  return out;
}

// Owns one OpenSSL digest context. The constructor checks the whole table and aborts on a gap,
// which is why the Sha256 methods call through the pointers without checks of their own.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  Context() {
    const Libcrypto& lib = libcrypto();
    if (!lib.ctx_new || !lib.ctx_free || !lib.ctx_copy || !lib.init || !lib.update || !lib.final || !lib.sha256)
      sha256_unavailable();
    ctx = lib.ctx_new();
    if (ctx == nullptr) sha256_unavailable();
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { libcrypto().ctx_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (libcrypto().init(ctx_->ctx, libcrypto().sha256(), nullptr) != 1) sha256_unavailable();
}

// Copies the running state into a fresh context, so both objects can go on separately. `other`
// must not be moved-from, as its ctx_ is dereferenced.
Sha256::Sha256(const Sha256& other) : ctx_(std::make_unique<Context>()) {
  if (libcrypto().ctx_copy(ctx_->ctx, other.ctx_->ctx) != 1) sha256_unavailable();
}

Sha256& Sha256::operator=(const Sha256& other) {
  // Builds a full copy, then moves it in; this also works when the target was moved from.
  if (this != &other) *this = Sha256(other);
  return *this;
}

// A moved-from object has given up its ctx_: assign to it or destroy it, but do not update, digest
// or copy it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  if (libcrypto().update(ctx_->ctx, data.data(), data.size()) != 1) sha256_unavailable();
}

// Finalising ends a context, so it is done on a copy and this object can take more data:
// update("a"), digest(), update("b"), digest() gives the hashes of "a" and then "ab".
std::array<std::uint8_t, 32> Sha256::digest() const {
  Sha256 done(*this);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (libcrypto().final(done.ctx_->ctx, out.data(), &len) != 1 || len != out.size()) sha256_unavailable();
  return out;
}

void init_library() { (void)libcrypto(); }

// Returns quietly when libcrypto is missing; the abort is left to the first real hash.
void preload() {
  const Libcrypto& lib = libcrypto();
  if (!lib.digest || !lib.sha256) return;
  // The first digest also sets up OpenSSL's default provider.
  unsigned char out[32];
  unsigned int len = 0;
  (void)lib.digest("", 0, out, &len, lib.sha256(), nullptr);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Plain char may be signed, and a negative value would index before kDigits. Byte 0xA7 gives
    // 10 and 7, hence "a7".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  const auto digest = sha256(data);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from where it stopped. On false the buffer may be partly filled and must not be used.
bool fill_from_getrandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The kernel's CSPRNG; never hand out predictable bytes.
void fill_random(unsigned char* p, std::size_t n) {
  if (!fill_from_getrandom(p, n)) {
    std::fputs("velq: no secure random source\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::uint64_t random_u64() {
  unsigned char buf[8];
  fill_random(buf, sizeof buf);
  std::uint64_t v = 0;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

}  // namespace support::crypto
