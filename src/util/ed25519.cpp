/*
 * Checks Ed25519 keys and signatures: point_fault works through the curve equation with OpenSSL
 * big numbers and says in Korean why a key is no point, while verify_strict hands the signature
 * check to libsodium. The two do not call each other, and a key that passes the first may still
 * fail the second, since points of small order count as points.
 */
#include "util/ed25519.hpp"

#include <memory>

#include <openssl/bn.h>
#include <sodium.h>

namespace vq::ed25519 {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

std::optional<std::string> point_fault(std::string_view key) {
  if (key.size() != kPublicKeyBytes) return "32바이트가 아닙니다";
  // y little-endian without the sign bit of x.
  unsigned char le[kPublicKeyBytes];
  for (std::size_t i = 0; i < kPublicKeyBytes; ++i) le[i] = static_cast<unsigned char>(key[i]);
  const bool x_sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  auto p = bn(), y = bn(), d = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !y2 || !u || !v || !w || !e || !one) return "메모리 부족";
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(le, kPublicKeyBytes, y.get());
  // Values from p up are second spellings of small ones: p itself would stand for 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return "y 좌표가 체의 범위를 벗어났습니다";
  BN_one(one.get());
  auto num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665 modulo p.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return "곡선 위의 점이 아닙니다";
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  // Handled before Euler's test, which gives 0 and not 1 for w = 0. Here y is 1 or -1 and x has no
  // second root, so a set sign bit is refused.
  if (BN_is_zero(w.get())) {
    if (x_sign) return "x가 0인데 부호 비트가 켜져 있습니다";
    return std::nullopt;
  }
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  auto r = bn();
  BN_mod_exp(r.get(), w.get(), e.get(), p.get(), ctx.get());
  if (!BN_is_one(r.get())) return "곡선 위의 점이 아닙니다";
  return std::nullopt;
}

bool verify_strict(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  // Repeat calls are fine: sodium_init gives 1 when it has already run, and only a negative value
  // is a failure.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace vq::ed25519
