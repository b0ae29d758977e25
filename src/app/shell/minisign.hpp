#pragma once
// Minisign (Ed25519) signatures of update packages. Keys and signatures arrive
// as standard Base64 of the minisign files' text, the updater's convention.
#include <optional>
#include <string>
#include <string_view>

namespace vq::shell {

struct MinisignKey {
  std::string key_id;  // 8 bytes
  std::string public_key;  // 32 bytes
};

// From Base64 of the two-line public-key file; nullopt when malformed.
std::optional<MinisignKey> parse_minisign_key(std::string_view base64_file);

// Checks `data` against Base64 of a signature file: key id, the signature over
// the data (or its BLAKE2b-512 digest for prehashed "ED" signatures) and the
// global signature over the trusted comment. Returns the failure text or nullopt.
std::optional<std::string> minisign_verify(const MinisignKey& key, std::string_view base64_signature,
                                           std::string_view data);

}  // namespace vq::shell
