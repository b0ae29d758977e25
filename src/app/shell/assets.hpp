#pragma once
// The embedded front end: Brotli-compressed files under keys "/<path>", laid
// out as a perfect-hash table by the build, plus the CSP hashes of the
// scripts. The shell serves it through its custom scheme.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::shell {

// Placeholders a page may carry in nonce attributes; each occurrence gets a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELQOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELQOR_STYLE_NONCE__";

struct AssetEntry {
  std::string_view key;
  std::uint32_t offset;  // into the blob
  std::uint32_t length;  // compressed bytes
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// A view of the store; the build generates one over static data.
struct AssetTable {
  std::span<const std::uint32_t> seeds;  // one per bucket
  std::span<const AssetEntry> slots;     // exactly one entry per slot
  std::string_view blob;
  std::span<const std::string_view> script_hashes;  // 'sha256-...' of every script asset
  std::span<const PageHashes> pages;                // inline-script hashes per HTML page
};

// Hash of a key for the table; seed 0 picks the bucket.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed);

class AssetStore {
 public:
  explicit AssetStore(AssetTable table) : t_(table) {}
  const AssetEntry* find(std::string_view key) const;
  // Decompressed bytes, or nullopt when no entry has exactly that key.
  std::optional<std::string> get(std::string_view key) const;
  // The global script hashes followed by the page's own inline-script hashes.
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  std::size_t size() const { return t_.slots.size(); }
  std::vector<std::string_view> keys() const;

 private:
  AssetTable t_;
};

// Steps 1-4 of serving: the key to serve for a request path (fallbacks
// ".html", "/index.html", "index.html"), or nullopt. `tried` receives the path
// named in the "asset not found: " text.
std::optional<std::string> resolve_asset_key(const AssetStore& store, std::string_view request_path,
                                             std::string* tried = nullptr);

struct AssetResponse {
  bool found = false;
  std::string key;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // only for HTML pages
  std::string error;               // "asset not found: <path>"
};

using NonceSource = std::function<std::uint64_t()>;

// The configured policy with nonces and hashes added to script-src and style-src.
// Replaces the placeholders in `page` in place.
std::string page_policy(std::string_view configured, std::string& page, const std::vector<std::string>& script_hashes,
                        const NonceSource& nonce);

AssetResponse serve_asset(const AssetStore& store, std::string_view request_path, std::string_view configured_csp,
                          const NonceSource& nonce);

std::string content_type_for(std::string_view key);

// Random 64-bit nonce from the system generator.
std::uint64_t random_nonce();

// The store built into the program (linked in by the desktop shell).
const AssetStore* embedded_assets();
void set_embedded_assets(const AssetStore* store);

}  // namespace vq::shell
