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

// "<account>.<id>.png" for a capture id; anything else in the folder (another
// account's captures, upper-case ".PNG", the writer's temporary files) is not
// the account's.
std::string capture_name(std::string_view account, std::string_view id) {
  return std::string(account) + "." + std::string(id) + ".png";
}

// The id of the account's capture of this file name, or nothing.
std::optional<std::string_view> capture_id(std::string_view account, std::string_view name) {
  constexpr std::string_view kEnd = ".png";
  if (name.size() < account.size() + 1 + kEnd.size() || !name.starts_with(account) ||
      name[account.size()] != '.' || !name.ends_with(kEnd))
    return std::nullopt;
  auto id = name.substr(account.size() + 1, name.size() - account.size() - 1 - kEnd.size());
  if (!is_render_id(id)) return std::nullopt;
  return id;
}

void keep_newest_captures(const fs::AppFolder& folder, std::string_view account) {
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> captures;
  for (auto& e : folder.entries())
    if (capture_id(account, e.name)) captures.emplace_back(e.modified, std::move(e.name));
  if (captures.size() <= kMaxCriticCaptures) return;
  std::sort(captures.begin(), captures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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

void write_critic_capture_file(std::string_view account, std::string_view id, const stdfs::path& dir,
                               std::string_view bytes, const std::function<bool()>& before_replace) {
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
  if (!written) throw Error(std::string(kCaptureWriteFailed) + "write abandoned");
  keep_newest_captures(*folder, account);
}

std::optional<std::string> read_critic_capture(const stdfs::path& dir, std::string_view account,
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

std::uint32_t prune_critic_captures(std::string_view account, const std::vector<std::string>& keep,
                                    const stdfs::path& dir) {
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, false);
  } catch (const std::exception&) {
  }
  if (!folder) return 0;
  std::uint32_t deleted = 0;
  for (const auto& e : folder->entries()) {
    auto id = capture_id(account, e.name);
    if (!id || kept.contains(*id)) continue;
    if (folder->remove(e.name) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace vq::rendering
