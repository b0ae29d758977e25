#pragma once
// Ed25519 in the strict form of RFC 8032 (libsodium): R must decode, neither
// R nor the public key may be of small order, s must be below the group
// order, and the recomputed R must equal the signature's.
#include <optional>
#include <string>
#include <string_view>

namespace vq::ed25519 {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// Why 32 bytes are no encoded point of the curve (RFC 8032 decoding), or
// nothing when they are one. Points of small order are points.
std::optional<std::string> point_fault(std::string_view public_key);

// The strict check of a detached signature; false for wrong sizes.
bool verify_strict(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace vq::ed25519
