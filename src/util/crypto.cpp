/*
 * Wraps OpenSSL for random bytes, SHA-256, Ed25519 checks and UUIDs, and holds a table-driven
 * Base64 codec for two alphabets. Tokens take their bytes straight from RAND_bytes, while UUIDs
 * draw on a per-thread block of its output and are then stamped and printed through hex. Base64
 * goes through one encoder and one decoder; the thin public functions choose the alphabet and the
 * padding rule. Generator and streamed digest failures throw Error, while malformed text gives an
 * empty optional and a signature that does not pass gives false.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <array>
#include <memory>

#include "util/error.hpp"

namespace vq::crypto {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error("random generator failed");
  return out;
}

std::string sha256_raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // The context is tested before it is used. A throw here still frees the state, as s_ is already
  // built.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
}
// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()) != 1) throw Error("SHA-256 update failed");
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(s_->ctx.get(), md, &n) != 1) throw Error("SHA-256 finish failed");
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned: a byte such as 0xAB could be negative as a plain char and index before the
  // table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256_raw(data)); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 fixes its own hash; OpenSSL wants a null one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // One call takes the whole message. Only 1 means a match: 0 is a mismatch and a negative value
  // an error, and both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Strips the wrapper by total length: 45 is the 9-character prefix plus 36, and 38 is two braces
// plus 36. What is left is then 36 long, so 32 bare digits in braces (34) are refused.
std::optional<std::string> uuid_hex_digits(std::string_view s) {
  if (s.size() == 45) {
    if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
    s = s.substr(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 32) {
    digits = std::string(s);
  } else if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_at != (s[i] == '-')) return std::nullopt;
      if (!dash_at) digits += s[i];
    }
  } else {
    return std::nullopt;
  }
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return digits;
}

namespace {
// UUIDs are made per request on hot paths, and every RAND_bytes call costs a
// system call (its fork check); so each thread draws them from a block of
// generator output. A forked child starts with an empty block, never with
// its parent's unused bytes.
struct UuidBlock {
  std::array<unsigned char, 512> bytes{};
  // Starts as fully used, so a thread's first draw fills the block.
  std::size_t used = bytes.size();
};
thread_local UuidBlock uuid_block;

// Runs in the child on the thread that forked, the only one that lives on there, so emptying this
// thread's block is enough.
void forget_uuid_block() { uuid_block.used = uuid_block.bytes.size(); }

std::string uuid_bytes() {
  // Registered once per process. If that fails, blocks are not used at all and each UUID pays for
  // its own generator call.
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_uuid_block) == 0; }();
  if (!registered) return random_bytes(16);
  auto& b = uuid_block;
  // A block serves 512 / 16 = 32 UUIDs; then used is 512 and the next call refills. The offset
  // goes back to 0 only after a successful fill, so a failed one leaves the block counted as
  // empty.
  if (b.used + 16 > b.bytes.size()) {
    if (RAND_bytes(b.bytes.data(), static_cast<int>(b.bytes.size())) != 1) throw Error("random generator failed");
    b.used = 0;
  }
  std::string out(reinterpret_cast<const char*>(b.bytes.data() + b.used), 16);
  // Wiped once copied, so bytes already given out do not stay in the block; unlike a plain memset,
  // this call is not optimised away.
  OPENSSL_cleanse(b.bytes.data() + b.used, 16);
  b.used += 16;
  return out;
}
}  // namespace

std::string uuid_v4() {
  auto b = uuid_bytes();
  // Version 4 goes in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xAB
  // becomes 0x4B there, and 0xFF becomes 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  auto h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_token(std::size_t n_bytes) { return base64::encode_url(random_bytes(n_bytes)); }

}  // namespace vq::crypto

namespace vq::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void enc_into(std::string& out, std::string_view in, const char* alpha, bool pad) {
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest) {
    // The missing bytes count as zero, so the spare low bits of the last symbol are zero, as dec
    // demands. 'M' gives 'TQ', and with padding 'TQ=='.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
}

std::string enc(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  enc_into(out, in, alpha, pad);
  return out;
}

// Symbol values by byte, -1 outside the alphabet: one lookup a symbol, so
// megabyte images decode at memory speed.
std::array<std::int8_t, 256> make_values(bool url) {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 26; ++i) {
    v['A' + i] = static_cast<std::int8_t>(i);
    v['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::int8_t>(52 + i);
  v[static_cast<unsigned char>(url ? '-' : '+')] = 62;
  v[static_cast<unsigned char>(url ? '_' : '/')] = 63;
  return v;
}

const std::array<std::int8_t, 256>& values(bool url) {
  static const auto standard = make_values(false);
  static const auto url_safe = make_values(true);
  return url ? url_safe : standard;
}

int value_of(char c, bool url) { return values(url)[static_cast<unsigned char>(c)]; }

std::string describe_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char* digits = "0123456789ABCDEF";
  return std::string("0x") + digits[u >> 4] + digits[u & 15];
}

// Checks everything but the trailing bits before it decodes, and the first check that fails
// decides the text in fault, which may be null. Padding is taken off first; then alphabet, padding
// and length are tested in that order.
std::optional<std::string> dec(std::string_view in, bool url, bool pad_required, std::string* fault) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (fault) *fault = std::move(why);
    return std::nullopt;
  };
  // Two signs at most are taken as padding; a third stays in the body and is reported as an
  // invalid character.
  std::size_t pads = 0;
  while (pads < 2 && pads < in.size() && in[in.size() - 1 - pads] == '=') ++pads;
  std::string_view body = in.substr(0, in.size() - pads);
  for (std::size_t i = 0; i < body.size(); ++i)
    if (value_of(body[i], url) < 0)
      return fail("invalid character " + describe_char(body[i]) + " at offset " + std::to_string(i));
  if (pad_required && in.size() % 4 != 0)
    return fail("invalid padding: length " + std::to_string(in.size()) + " is not a multiple of 4");
  if (pads && in.size() % 4 != 0) return fail("invalid padding");
  if (body.size() % 4 == 1) return fail("invalid length: a lone symbol at offset " + std::to_string(body.size() - 1));
  const auto& v = values(url);
  // The symbols have all passed the alphabet test, so no -1 reaches the cast.
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(v[static_cast<unsigned char>(body[i])]); };
  const std::size_t whole = body.size() / 4 * 4;
  const std::size_t rest = body.size() - whole;
  std::string out(whole / 4 * 3 + (rest ? rest - 1 : 0), '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const std::uint32_t n = at(i) << 18 | at(i + 1) << 12 | at(i + 2) << 6 | at(i + 3);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
  }
  if (rest) {
    std::uint32_t n = 0;
    for (std::size_t i = whole; i < body.size(); ++i) n = n << 6 | at(i);
    // Two symbols hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare. 'TQ'
    // is 0x4D0 and gives 0x4D, while 'TR' is 0x4D1 and is refused.
    const int bits = static_cast<int>(rest) * 6 % 8;  // 2 or 4 bits left over
    if (n & ((1u << bits) - 1)) return fail("non-zero trailing bits at offset " + std::to_string(body.size() - 1));
    n >>= bits;
    for (std::size_t k = rest - 1; k-- > 0;) *o++ = static_cast<char>(n >> (8 * k));
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return enc(bytes, kStd, true); }
void encode_append(std::string& out, std::string_view bytes) { enc_into(out, bytes, kStd, true); }
std::string encode_url(std::string_view bytes, bool pad) { return enc(bytes, kUrl, pad); }
std::optional<std::string> decode(std::string_view text) { return dec(text, false, true, nullptr); }
std::optional<std::string> decode_checked(std::string_view text, std::string* fault) {
  return dec(text, false, true, fault);
}
std::optional<std::string> decode_url(std::string_view text) { return dec(text, true, false, nullptr); }

}  // namespace vq::base64
