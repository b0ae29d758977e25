/*
 * Serves packed front-end files by request path. serve_asset resolves the path to a key, fetches
 * and decompresses the entry through AssetStore, and picks a content type from the extension. For
 * HTML it also fills nonce placeholders in the body and builds the matching content security
 * policy, so body and policy must be sent together. A process-wide pointer gives access to the
 * embedded store.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::shell {

// An FNV-1a style hash whose starting value is altered by the seed; seed 0 leaves it unchanged and
// serves to choose the bucket. Packed tables depend on these exact results, so changing a constant
// means packing again.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B1u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  // Final avalanche so nearby seeds give unrelated slots.
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

const AssetEntry* AssetStore::find(std::string_view key) const {
  const std::size_t n = t_.slots.size();
  // Both sizes are used as divisors below, so an empty table has to return early.
  if (n == 0 || t_.seeds.empty()) return nullptr;
  std::uint32_t seed = t_.seeds[asset_key_hash(key, 0) % t_.seeds.size()];
  const AssetEntry& e = t_.slots[asset_key_hash(key, seed) % n];
  // An unknown key also lands on some slot, so only this comparison tells a hit from a miss.
  return e.key == key ? &e : nullptr;
}

namespace {

std::optional<std::string> brotli_decompress(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  BrotliDecoderResult r;
  // The unpacked size is not stored in the entry, so output is gathered in pieces of up to 64 KiB
  // until the decoder stops asking for room.
  do {
    std::uint8_t buf[64 * 1024];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // A truncated stream ends without success, and leftover input means extra bytes after the
  // stream; both are refused.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  // Widening the offset first keeps the sum from wrapping at 32 bits where size_t is larger.
  if (!e || std::size_t(e->offset) + e->length > t_.blob.size()) return std::nullopt;
  return brotli_decompress(t_.blob.substr(e->offset, e->length));
}

std::vector<std::string> AssetStore::script_hashes(std::string_view page_key) const {
  std::vector<std::string> out(t_.script_hashes.begin(), t_.script_hashes.end());
  for (const auto& p : t_.pages)
    if (p.page == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

std::vector<std::string_view> AssetStore::keys() const {
  std::vector<std::string_view> out;
  for (const auto& e : t_.slots) out.push_back(e.key);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string raw;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A malformed or cut-off escape such as "%zz" or a
    // final "%4" is kept literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += s[i];
  }
  // Conversion waits until the end because one character may be spread over several escapes.
  return text::lossy_utf8(raw);
}

}  // namespace

std::optional<std::string> resolve_asset_key(const AssetStore& store, std::string_view request_path,
                                             std::string* tried) {
  std::string_view p = request_path;
  // "/docs/" becomes "docs", which is tried as "/docs", "/docs.html" and "/docs/index.html". A
  // bare "/" becomes empty and then "index.html".
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  if (tried) *tried = path;
  // The last candidate makes unknown paths fall back to the root page, so nullopt means the store
  // has no "/index.html" either.
  for (std::string key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if (store.find(key)) return key;
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
  };
  // The comparison is case-sensitive, so "/A.PNG" gets the generic type.
  for (const auto& k : kinds)
    if (key.ends_with(k.ext)) return std::string(k.type);
  return "application/octet-stream";
}

namespace {

// Replaces every placeholder with a fresh nonce; returns the nonces used.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> used;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    page.replace(pos, placeholder.size(), n);
    // Continuing after the inserted number keeps the replacement itself from being searched.
    pos += n.size();
    used.push_back(std::move(n));
  }
  return used;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and empty input gives one empty piece.
// Callers drop them.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

void extend_directive(std::vector<std::string>& directives, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  // With nothing to add, the configured directive stays exactly as written.
  if (nonces.empty() && hashes.empty()) return;
  std::vector<std::string> sources;
  std::string* target = nullptr;
  for (auto& d : directives) {
    auto words = split(text::trim(d), ' ');
    if (!words.empty() && words[0] == name) {
      // The pointer into `directives` stays valid because the vector grows only when no match was
      // found.
      target = &d;
      sources.assign(words.begin() + 1, words.end());
      break;
    }
  }
  auto add = [&](const std::string& s) {
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  };
  // A newly created directive replaces default-src for its kind of resource, so without 'self' the
  // page's own files could be blocked. With nonce 7 and no existing script-src, the result is
  // "script-src 'self' 'nonce-7'".
  add("'self'");
  for (const auto& n : nonces) add("'nonce-" + n + "'");
  for (const auto& h : hashes) add(h);
  std::string text(name);
  for (const auto& s : sources)
    if (!s.empty()) text += " " + s;
  if (target) *target = text;
  else directives.push_back(text);
}

}  // namespace

std::string page_policy(std::string_view configured, std::string& page, const std::vector<std::string>& script_hashes,
                        const NonceSource& nonce) {
  std::vector<std::string> directives;
  for (auto& d : split(configured, ';')) {
    auto t = text::trim(d);
    if (!t.empty()) directives.emplace_back(t);
  }
  // Placeholders are replaced in the caller's page first, since the policy must list the very
  // nonces now in the body.
  auto script_nonces = replace_placeholders(page, kScriptNoncePlaceholder, nonce);
  auto style_nonces = replace_placeholders(page, kStyleNoncePlaceholder, nonce);
  extend_directive(directives, "script-src", script_nonces, script_hashes);
  extend_directive(directives, "style-src", style_nonces, {});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AssetResponse serve_asset(const AssetStore& store, std::string_view request_path, std::string_view configured_csp,
                          const NonceSource& nonce) {
  AssetResponse r;
  std::string tried;
  auto key = resolve_asset_key(store, request_path, &tried);
  std::optional<std::string> bytes;
  if (key) bytes = store.get(*key);
  // An entry that cannot be decompressed is reported like a missing one, naming the decoded path
  // rather than the fallback key.
  if (!bytes) {
    r.error = "asset not found: " + tried;
    return r;
  }
  r.found = true;
  r.key = *key;
  r.content_type = content_type_for(*key);
  if (key->ends_with(".html")) {
    // The text is made valid UTF-8 before page_policy edits it in place.
    r.body = text::lossy_utf8(*bytes);
    r.csp = page_policy(configured_csp, r.body, store.script_hashes(*key), nonce);
  } else {
    r.body = std::move(*bytes);
  }
  return r;
}

std::uint64_t random_nonce() {
  auto b = crypto::random_bytes(8);
  std::uint64_t v;
  // Copying the bytes avoids reading them through a wrongly typed or misaligned pointer.
  std::memcpy(&v, b.data(), 8);
  return v;
}

namespace {
// Not owned: whoever sets the store must keep it alive while it can be read here. It is null until
// set, and atomic so threads can load it during a change.
std::atomic<const AssetStore*> g_embedded{nullptr};
}

const AssetStore* embedded_assets() { return g_embedded.load(); }
void set_embedded_assets(const AssetStore* store) { g_embedded.store(store); }

}  // namespace vq::shell
