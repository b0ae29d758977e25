#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::crypto {

// Bytes from the operating system's generator (OpenSSL RAND_bytes); throws on failure.
std::string random_bytes(std::size_t n);
// Lower-case hex of the SHA-256 digest.
std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
// SHA-256 fed piece by piece (large files read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The raw 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
std::string hex(std::string_view bytes);
// Constant-time comparison of two texts (length may leak).
bool constant_time_equals(std::string_view a, std::string_view b);
// Ed25519 signature check with a 32-byte public key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);
// A random UUID version 4, lower-case hyphenated.
std::string uuid_v4();
// The 32 hexadecimal digits (case kept) of a UUID text in one of its four
// forms: 32 digits, 8-4-4-4-12, that form in braces, or "urn:uuid:" and that
// form; nothing for any other text.
std::optional<std::string> uuid_hex_digits(std::string_view text);
// Random token text: n random bytes, URL-safe Base64 without padding.
std::string random_token(std::size_t n_bytes = 32);

}  // namespace vq::crypto

namespace vq::base64 {

std::string encode(std::string_view bytes);              // standard alphabet, padded
// The same, appended to `out` (one growth for the whole text).
void encode_append(std::string& out, std::string_view bytes);
std::string encode_url(std::string_view bytes, bool pad = false);  // URL-safe alphabet
// Strict standard decoding: padding required, no blanks, canonical trailing bits.
std::optional<std::string> decode(std::string_view text);
// The same, saying what is wrong on failure: a character outside the alphabet
// (with its offset), bad padding, or non-zero trailing bits.
std::optional<std::string> decode_checked(std::string_view text, std::string* fault);
// Strict URL-safe decoding; padding optional but must be correct when present.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace vq::base64
