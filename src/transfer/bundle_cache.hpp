#pragma once
// The on-disk cache of artifact bytes and viewer envelopes: one flat folder,
// one file per key ("<key>.bin"), held to 512 MiB by removing the files
// written longest ago. It never fails its caller: a read that does not work
// is a miss, a write that does not work leaves the cache as it was, and
// nothing is logged. Blocking file work: callers run it off the runtime.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/bundle_text.hpp"

namespace vq::transfer {

inline constexpr std::uint64_t kBundleCacheCap = 536'870'912;  // 512 MiB

// <studio data>/workshare-bundle-cache; "APPDATA not set" without a data
// folder. Creates nothing.
std::optional<std::filesystem::path> bundle_cache_dir();

// The whole entry of `key`, or nothing. An entry is a bundle or an envelope,
// read no further than `bound` (the bundle bound unless told): one larger is
// no entry, with `*too_large` set when asked.
std::optional<std::string> read_bundle_cache(std::string_view key, bool* too_large = nullptr,
                                             std::uint64_t bound = kMaxBundleBytes);
// The size of the entry of `key`, or nothing when there is none.
std::optional<std::uint64_t> bundle_cache_entry_size(std::string_view key);
// Removes the entry of `key`, if any.
void remove_bundle_cache(std::string_view key);

// Stores the entry (temporary name, then rename) and enforces the cap over
// every regular file of the folder, oldest modification time first, so the
// newest entries stay whoever wrote them. Keys are an account's key, ".",
// and an artifact id that passed validate_project_id, optionally followed
// by ".vc2" (its envelope) or ".refused" (the refusal it earned): each
// account's entries are its own, under one cap. True when
// the entry was put in place (the cap may have removed it since).
bool write_bundle_cache(std::string_view key, std::string_view bytes, std::uint64_t cap = kBundleCacheCap);

// The cap step alone, over one folder listing. A file dated more than a
// minute ahead of the clock goes first (the clock was set back since); the
// temporary file of a write this process has under way counts but stays.
void enforce_bundle_cache_cap(const std::filesystem::path& dir, std::uint64_t cap = kBundleCacheCap);

}  // namespace vq::transfer
