/*
 * Packs a folder of front-end files into the form the asset lookup reads. from_folder collects and
 * sorts the files, hashes their scripts for the content security policy, compresses the contents,
 * then places each file in the slot chosen by perfect_hash_layout. table() later joins the slots
 * into one blob and returns views over buffers held by the object. Layout and lookup must use the
 * same asset_key_hash, or keys will not be found.
 */
#include "app/shell/asset_pack.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <numeric>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::shell {

std::string csp_hash(std::string_view bytes) { return "'sha256-" + base64::encode(crypto::sha256_raw(bytes)) + "'"; }

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  auto lower = [](std::string_view s) {
    std::string l(s);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  // The search runs on a lowercased copy because tag names ignore case. Lowercasing works byte by
  // byte, so offsets also fit html, from which the script text is cut unchanged for hashing.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    auto tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag(low.data() + pos, tag_end - pos);
    auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    // A src attribute (preceded by white space) makes the script external.
    bool external = false;
    // In `<script src=a>` the match is at i = 8, after the space at 7; `data-src` does not match,
    // since a hyphen precedes its "src".
    for (std::size_t i = 1; i + 4 <= tag.size(); ++i)
      if (std::isspace(static_cast<unsigned char>(tag[i - 1])) && tag.substr(i, 3) == "src" &&
          (i + 3 == tag.size() || tag[i + 3] == '=' || std::isspace(static_cast<unsigned char>(tag[i + 3]))))
        external = true;
    if (!external) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Resuming at the closing tag is enough: "</script" does not match "<script" because of its
    // slash.
    pos = close;
  }
  return out;
}

// Keys are first grouped into n buckets by their hash with seed 0. Each non-empty bucket then
// searches for a seed that sends its members to free, distinct slots, so n keys fill n slots
// exactly. Keys must be distinct: equal keys collide under any seed, and the search would run
// through the whole 32-bit range before throwing.
std::vector<std::uint32_t> perfect_hash_layout(const std::vector<std::string>& keys, std::vector<std::size_t>& slot_of) {
  const std::size_t n = keys.size();
  slot_of.assign(n, 0);
  if (n == 0) return {};
  std::vector<std::vector<std::size_t>> buckets(n);
  for (std::size_t i = 0; i < n; ++i) buckets[asset_key_hash(keys[i], 0) % n].push_back(i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Big buckets are hardest to place, so they go first while most slots are free. The stable sort
  // keeps ties in index order, making the layout repeatable.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<std::uint32_t> seeds(n, 0);
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    // Sizes descend, so the first empty bucket ends the work; the remaining seeds stay 0.
    if (members.empty()) break;
    for (std::uint32_t seed = 1;; ++seed) {
      // Seeds start at 1, so 0 appears only after the counter wraps.
      if (seed == 0) throw Error("asset table: no perfect hash found");
      std::vector<std::size_t> slots;
      bool ok = true;
      for (auto k : members) {
        std::size_t s = asset_key_hash(keys[k], seed) % n;
        // `taken` covers earlier buckets and `slots` covers this one; nothing is marked taken
        // until the whole bucket fits, so a failed seed needs no undoing.
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      seeds[b] = seed;
      for (std::size_t j = 0; j < members.size(); ++j) {
        taken[slots[j]] = true;
        slot_of[members[j]] = slots[j];
      }
      break;
    }
  }
  return seeds;
}

namespace {

std::string brotli_compress(std::string_view in, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // With no usable bound, the buffer gets the input length plus 1024; output that does not fit
  // makes the encoder fail and throws.
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Error("brotli compression failed");
  // `size` went in as the buffer's capacity and came back as the number of bytes written.
  out.resize(size);
  return out;
}

}  // namespace

PackedAssets PackedAssets::from_folder(const std::filesystem::path& dist, int quality) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dist, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto rel = std::filesystem::relative(it->path(), dist).generic_string();
    // Keys are rooted at the folder and use forward slashes, so js/app.js becomes "/js/app.js".
    files.emplace_back("/" + rel, it->path());
  }
  if (ec) throw Error(dist.string() + ": " + ec.message());
  // Directory iteration has no fixed order; sorting gives the same layout for the same files.
  std::sort(files.begin(), files.end());

  PackedAssets p;
  std::vector<std::string> keys;
  std::vector<std::string> compressed;
  for (const auto& [key, path] : files) {
    std::string err;
    auto bytes = fs::read_file(path, &err);
    if (!bytes) throw Error(err);
    // Hashes of script files are shared by all pages, while those of inline scripts are kept with
    // their own page.
    if (key.ends_with(".js") || key.ends_with(".mjs")) p.script_hashes.push_back(csp_hash(*bytes));
    if (key.ends_with(".html")) {
      Page page{key, {}};
      for (const auto& s : inline_scripts(*bytes)) page.hashes.push_back(csp_hash(s));
      if (!page.hashes.empty()) p.pages.push_back(std::move(page));
    }
    keys.push_back(key);
    compressed.push_back(brotli_compress(*bytes, quality));
  }
  std::vector<std::size_t> slot_of;
  p.seeds = perfect_hash_layout(keys, slot_of);
  p.slots.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) p.slots[slot_of[i]] = File{keys[i], std::move(compressed[i])};
  return p;
}

std::string PackedAssets::blob() const {
  std::string b;
  for (const auto& f : slots) b += f.compressed;
  return b;
}

AssetTable PackedAssets::table() const {
  // The buffers are rebuilt on each call, so a table from an earlier call must not be used after a
  // new one.
  blob_.clear();
  entries_.clear();
  for (const auto& f : slots) {
    // The offset is the blob's length before this file is appended: files of 10 and 5 bytes get
    // offsets 0 and 10.
    entries_.push_back(AssetEntry{f.key, static_cast<std::uint32_t>(blob_.size()), static_cast<std::uint32_t>(f.compressed.size())});
    blob_ += f.compressed;
  }
  hash_views_.assign(script_hashes.begin(), script_hashes.end());
  page_hash_views_.clear();
  for (const auto& pg : pages) page_hash_views_.emplace_back(pg.hashes.begin(), pg.hashes.end());
  page_views_.clear();
  for (std::size_t i = 0; i < pages.size(); ++i) page_views_.push_back(PageHashes{pages[i].key, page_hash_views_[i]});
  return AssetTable{seeds, entries_, blob_, hash_views_, page_views_};
}

}  // namespace vq::shell
