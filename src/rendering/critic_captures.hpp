#pragma once
// Critic captures: images the rendering screen keeps under ids of its own in
// <studio data>/critic-captures/<account>.<id>.png, each account's its own
// and bounded to its 16 newest files. A file of an earlier version named by
// the id alone is of no account until an account adopts it (it is renamed
// then). The bytes are stored as given; nothing here looks inside them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account.hpp"

namespace vq::rendering {

inline constexpr std::size_t kMaxCriticCaptures = 16;
inline constexpr const char* kInvalidCriticCaptureId = "invalid critic capture id";
inline constexpr const char* kCaptureNotDataUrl = "캡처 원본은 data:image URL이어야 합니다";
inline constexpr const char* kCaptureNotBase64 = "캡처 원본이 base64 data URL이 아닙니다";
inline constexpr const char* kCaptureDecodeFailed = "캡처 원본 디코드 실패: ";
inline constexpr const char* kCaptureStoreFailed = "보관소 생성 실패: ";
inline constexpr const char* kCaptureWriteFailed = "캡처 원본 저장 실패: ";
inline constexpr const char* kCaptureReadFailed = "캡처 원본 읽기 실패: ";

// Throws vq::Error("invalid critic capture id") unless 1..64 bytes of
// [A-Za-z0-9_-]; never trims.
void validate_critic_capture_id(std::string_view id);
// <studio data>/critic-captures, or vq::Error("APPDATA not set"); creates nothing.
std::filesystem::path resolve_critic_captures_dir();

// The bytes of a capture data URL: "data:image/" at the very start, the
// payload after the first "base64," in strict standard Base64 (nothing
// trimmed). Throws vq::Error with the capture texts above.
std::string decode_critic_capture(std::string_view data_url);

// Every function below works on the captures of `account` alone.

// Creates the store, replaces the capture whole (a temporary name that the
// store never counts, then a rename, so a failed write leaves the earlier
// capture), then deletes the account's oldest captures beyond 16, ignoring
// every failure of that step. `before_replace` runs once the new bytes are on
// disk, before the rename; a throw there fails the write (tests). Blocking.
void write_critic_capture_file(const AccountHandle& account, std::string_view id, const std::filesystem::path& dir,
                               std::string_view bytes, const std::function<bool()>& before_replace = {});
// The capture as "data:image/png;base64,..." whatever it holds, or nothing
// when there is no such file. Blocking.
std::optional<std::string> read_critic_capture(const std::filesystem::path& dir, const AccountHandle& account,
                                               std::string_view id);
// Deletes every capture of the account whose id is not in `keep` (exact
// match) and returns how many went; 0 when the store cannot be listed. Never
// fails. Blocking.
std::uint32_t prune_critic_captures(const AccountHandle& account, const std::vector<std::string>& keep,
                                    const std::filesystem::path& dir);

// Earlier versions' captures, named by the id alone, become `account`'s
// (renamed "<account>.<id>.png"; one the account already has of that id
// stays as it is) and its 16 newest are kept. Returns how many it took.
// Blocking.
std::size_t adopt_critic_captures(const AccountHandle& account, const std::filesystem::path& dir);

}  // namespace vq::rendering
