#pragma once
// Builds an asset table from a front-end folder: each file Brotli-compressed,
// a perfect-hash layout over the keys and the script hashes. Used by the build
// tool that embeds the front end, and by tests over fixture folders.
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/assets.hpp"

namespace vq::shell {

class PackedAssets {
 public:
  struct File {
    std::string key;
    std::string compressed;
  };
  struct Page {
    std::string key;
    std::vector<std::string> hashes;
  };

  // Throws vq::Error when the folder cannot be read or a file not compressed.
  static PackedAssets from_folder(const std::filesystem::path& dist, int quality = 11);

  std::vector<std::uint32_t> seeds;
  std::vector<File> slots;  // in slot order
  std::vector<std::string> script_hashes;
  std::vector<Page> pages;

  // A view over this object; valid while it lives unchanged.
  AssetTable table() const;
  std::string blob() const;

 private:
  mutable std::string blob_;
  mutable std::vector<AssetEntry> entries_;
  mutable std::vector<std::string_view> hash_views_;
  mutable std::vector<std::vector<std::string_view>> page_hash_views_;
  mutable std::vector<PageHashes> page_views_;
};

// 'sha256-<Base64>' of the bytes.
std::string csp_hash(std::string_view bytes);
// Contents of the inline scripts (no src attribute) of an HTML page.
std::vector<std::string> inline_scripts(std::string_view html);
// Lays out keys so that slot = hash(key, seeds[hash(key,0) % n]) % n; returns
// the seeds and writes each key's slot.
std::vector<std::uint32_t> perfect_hash_layout(const std::vector<std::string>& keys, std::vector<std::size_t>& slot_of);

}  // namespace vq::shell
