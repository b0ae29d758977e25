/*
 * Keeps an account's critic captures as files in one folder, with the file name as the only record
 * of whose they are. A name is built from account and id when writing, and taken apart again when
 * listing, so both directions have to agree on its form. Writing and adopting end by cutting the
 * account's captures down to the newest ones. Failures to write or read are thrown under the
 * capture texts, while pruning swallows them.
 */
#include "rendering/critic_captures.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "rendering/images.hpp"
#include "rendering/store.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::rendering {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kEnd = ".png";

// "<account>.<id>.png" for a capture id; anything else in the folder (another
// account's captures, upper-case ".PNG", the writer's temporary files) is not
// the account's.
std::string capture_name(const AccountHandle& account, std::string_view id) {
  return account.file_name(std::string(id) + std::string(kEnd));
}

// The id of a capture of no account ("<id>.png"), or nothing.
std::optional<std::string_view> unowned_capture_id(std::string_view name) {
  // The `<=` also refuses a bare ".png", whose id would be empty.
  if (name.size() <= kEnd.size() || !name.ends_with(kEnd)) return std::nullopt;
  auto id = name.substr(0, name.size() - kEnd.size());
  // The id rule has no dot, so "k1.ab.png" fails here with the id "k1.ab": an owned capture is not
  // mistaken for one of no account.
  if (!is_render_id(id)) return std::nullopt;
  return id;
}

// The id of the account's capture of this file name, or nothing.
std::optional<std::string_view> capture_id(const AccountHandle& account, std::string_view name) {
  if (!account.owns_file(name)) return std::nullopt;
  // Skips the key and the dot after it. With key "k1", "k1.ab.png" becomes "ab.png" and the id
  // "ab".
  return unowned_capture_id(name.substr(account.account().key.size() + 1));
}

void keep_newest_captures(const fs::AppFolder& folder, const AccountHandle& account) {
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> captures;
  for (auto& e : folder.entries())
    if (capture_id(account, e.name)) captures.emplace_back(e.modified, std::move(e.name));
  // Also keeps the unsigned subtraction below from wrapping round.
  if (captures.size() <= kMaxCriticCaptures) return;
  std::sort(captures.begin(), captures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorted oldest first, so with 18 captures and a bound of 16 the entries 0 and 1 go.
  for (std::size_t i = 0; i < captures.size() - kMaxCriticCaptures; ++i) folder.remove(captures[i].second);
}

}  // namespace

// Capture ids follow the render id rule under their own message.
void validate_critic_capture_id(std::string_view id) {
  if (!is_render_id(id)) throw Error(kInvalidCriticCaptureId);
}

stdfs::path resolve_critic_captures_dir() { return studio_dir_or_fail() / "critic-captures"; }

std::string decode_critic_capture(std::string_view data_url) {
  if (!data_url.starts_with("data:image/")) throw Error(kCaptureNotDataUrl);
  constexpr std::string_view kMarker = "base64,";
  auto at = data_url.find(kMarker);
  if (at == std::string_view::npos) throw Error(kCaptureNotBase64);
  std::string fault;
  auto bytes = base64::decode_checked(data_url.substr(at + kMarker.size()), &fault);
  if (!bytes) throw Error(kCaptureDecodeFailed + fault);
  return std::move(*bytes);
}

void write_critic_capture_file(const AccountHandle& account, std::string_view id, const stdfs::path& dir,
                               std::string_view bytes, const std::function<bool()>& before_replace) {
  // Declared outside the try because the trimming at the end works on the same open folder.
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, true);
  } catch (const std::exception& e) {
    throw Error(kCaptureStoreFailed + std::string(e.what()));
  }
  bool written = false;
  try {
    written = fs::atomic_write(dir / capture_name(account, id), bytes, fs::WriteOptions{0600, false, before_replace});
  } catch (const std::exception& e) {
    throw Error(kCaptureWriteFailed + std::string(e.what()));
  }
  // An abandoned write returns false without a throw; it is made an error here, and no older
  // capture is trimmed for it.
  if (!written) throw Error(std::string(kCaptureWriteFailed) + "write abandoned");
  keep_newest_captures(*folder, account);
}

std::optional<std::string> read_critic_capture(const stdfs::path& dir, const AccountHandle& account,
                                               std::string_view id) {
  try {
    if (!fs::AppFolder::open(dir, false)) return std::nullopt;
  } catch (const std::exception& e) {
    throw Error(kCaptureReadFailed + std::string(e.what()));
  }
  auto bytes = read_if_present(dir / capture_name(account, id), kCaptureReadFailed);
  if (!bytes) return std::nullopt;
  return image_data_url("image/png", *bytes);
}

std::uint32_t prune_critic_captures(const AccountHandle& account, const std::vector<std::string>& keep,
                                    const stdfs::path& dir) {
  // `std::less<>` lets the set be searched with a string_view.
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, false);
  } catch (const std::exception&) {
  }
  // Covers both a folder that is not there and one that could not be opened.
  if (!folder) return 0;
  std::uint32_t deleted = 0;
  for (const auto& e : folder->entries()) {
    auto id = capture_id(account, e.name);
    if (!id || kept.contains(*id)) continue;
    // Zero means removed, so a file that could not be deleted is not counted.
    if (folder->remove(e.name) == 0) ++deleted;
  }
  return deleted;
}

std::size_t adopt_critic_captures(const AccountHandle& account, const stdfs::path& dir) {
  // Unlike in pruning, a failure to open goes to the caller.
  auto folder = fs::AppFolder::open(dir, false);
  if (!folder) return 0;
  std::size_t adopted = 0;
  for (const auto& e : folder->entries()) {
    if (!e.regular) continue;
    auto id = unowned_capture_id(e.name);
    if (!id) continue;
    if (folder->rename_new(e.name, capture_name(account, *id)) == 0) ++adopted;
  }
  if (adopted > 0) keep_newest_captures(*folder, account);
  return adopted;
}

}  // namespace vq::rendering
