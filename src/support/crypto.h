// SHA-256 and cryptographically secure random bytes (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace support::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 fed in pieces. A copy carries the state reached so far, so a text
// that starts with one already hashed goes on from there instead of hashing
// those bytes again.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  // The digest of everything fed so far; the state itself goes on unchanged.
  std::array<std::uint8_t, 32> digest() const;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};
// Loads libcrypto and readies its SHA-256 now, so the first digest does not
// pay for it; meant for a start-up thread. Never aborts: a libcrypto that is
// missing is the first digest's to report.
void preload();

// Loads and initialises libcrypto, if that has not happened yet, without
// OpenSSL's clean-up at exit (see crypto.cpp). Code that loads a library
// which initialises OpenSSL on its own (libcurl) calls this first, since
// only the first initialisation decides.
void init_library();

// Lowercase hexadecimal, 64 characters.
std::string sha256_hex(std::string_view data);

// Lowercase hexadecimal of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// Bytes from the system CSPRNG. The process aborts if no secure source
// works: predictable bytes must never be handed out silently.
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();

}  // namespace support::crypto
