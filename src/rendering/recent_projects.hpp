#pragma once
// The start screen's list of recent work: render sessions (their newest item)
// and opened workshare projects, merged newest first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/account.hpp"
#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::projects {

inline constexpr std::uint32_t kDefaultRecentLimit = 24;
inline constexpr std::uint32_t kMaxRecentLimit = 100;
inline constexpr std::string_view kInvalidRecentId = "invalid recent project id";
inline constexpr std::string_view kInvalidRecentMode = "invalid recent project mode";
inline constexpr std::string_view kRecentNotFound = "최근 파일을 찾을 수 없습니다";

struct RecentProject {
  std::string id;
  std::string name;
  std::string mode;  // "render" or "workshare"
  std::optional<std::string> thumbnail_url;
  std::string last_opened_at;
  std::optional<std::string> snippet;
  // Every key, in a fixed order; absent values as null.
  json::object to_json() const;
};

enum class RecentIdError { no_colon, bad_mode, bad_key };
struct RecentId {
  std::string mode;  // "render" or "workshare"
  std::string key;
};
// "<mode>:<key>": the mode byte for byte, the key 1-64 of A-Z a-z 0-9 "-" "_".
// The mode is judged before the key.
std::variant<RecentId, RecentIdError> parse_recent_project_id(std::string_view id);

// The effective limit: 24 when absent, at most 100.
std::uint32_t effective_recent_limit(std::optional<std::uint32_t> given);

// The entries, render sessions and workshare projects alike, are those of
// the account alone, never a row of no account.

// The listing, render thumbnails built after the lock is released; a stored
// data URL whose picture is past the app's pixel bound (or cannot be sized)
// is left out, the entry kept. Blocking.
std::vector<RecentProject> build_recent_projects_query(StudioDb& db, const AccountHandle& account, std::uint32_t limit);
// One entry by id (no render thumbnail; a stored picture as in the listing),
// or nothing. Blocking.
std::optional<RecentProject> load_recent_project(StudioDb& db, const AccountHandle& account, std::string_view id);

// The listing statement alone, under the caller's lock (thumbnails left null).
std::vector<RecentProject> select_recent_projects(AccountRows& rows, std::uint32_t limit);

}  // namespace vq::projects
