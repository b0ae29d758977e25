/*
 * Verifies minisign signatures for the updater. A key file is decoded into a key id and public
 * key, and minisign_verify then checks a signature file and the signed bytes against them. Both
 * files are Base64 text whose decoded lines hold a second layer of Base64 with the binary fields.
 * Failures come back as values: nullopt for a bad key, an error text for a bad signature.
 */
#include "app/shell/minisign.hpp"

#include <openssl/evp.h>

#include <vector>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

// The views borrow from `s`, so the decoded text must outlive them. CRLF endings lose their '\r',
// and a final newline adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The && chain stops at the first failure, a failed allocation included, and still reaches the
  // free below, which accepts null.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view base64_file) {
  auto file = base64::decode(text::trim(base64_file));
  if (!file) return std::nullopt;
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  auto raw = base64::decode(text::trim(lines[1]));
  // 42 bytes are the 2-byte algorithm tag, the 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

std::optional<std::string> minisign_verify(const MinisignKey& key, std::string_view base64_signature,
                                           std::string_view data) {
  auto file = base64::decode(text::trim(base64_signature));
  if (!file) return "signature is not valid Base64";
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return "malformed signature";
  auto sig = base64::decode(text::trim(lines[1]));
  auto global = base64::decode(text::trim(lines[3]));
  // 74 bytes are tag 2, key id 8 and signature 64; the global signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return "malformed signature";
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return "unsupported signature algorithm";
  if (sig->substr(2, 8) != key.key_id) return "signature made with a different key";
  std::string signature = sig->substr(10, 64);
  std::string message(data);
  // "ED" signs the 64-byte digest, "Ed" the data itself.
  if (alg == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return "BLAKE2b unavailable";
    message = *digest;
  }
  if (!crypto::ed25519_verify(key.public_key, message, signature)) return "signature verification failed";
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so the comment cannot be moved to another signature.
  std::string trusted(lines[2].substr(std::string_view("trusted comment: ").size()));
  if (!crypto::ed25519_verify(key.public_key, signature + trusted, *global))
    return "trusted comment verification failed";
  return std::nullopt;
}

}  // namespace vq::shell
