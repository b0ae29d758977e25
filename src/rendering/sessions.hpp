#pragma once
// Render sessions: the groups of history nodes the rendering screen lists.
// The row functions run on a blocking thread with the database lock held.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr std::uint32_t kDefaultSessionLimit = 100;
inline constexpr std::uint32_t kMaxSessionLimit = 500;
inline constexpr std::size_t kMaxSessionTitleChars = 80;
inline constexpr const char* kDefaultSessionTitle = "새 렌더 세션";
inline constexpr const char* kSessionNotFound = "렌더 세션을 찾을 수 없습니다";

struct RenderSession {
  std::string id, title, created_at, updated_at;
  json::value to_json() const;
};

// White_Space trimmed, cut to 80 scalars (nothing trimmed after the cut),
// "새 렌더 세션" when nothing is left or nothing was given.
std::string default_render_session_title(const std::optional<std::string>& title);

// Every function here works on the account's own rows alone: the sessions
// of another account, and rows of no account, are none of its.

// Most recently updated first; a row with a non-text column fails the list.
std::vector<RenderSession> list_render_sessions(AccountRows& rows, std::uint32_t limit);
void insert_render_session(AccountRows& rows, const RenderSession& s);
// Sets title and updated_at; "렌더 세션을 찾을 수 없습니다" when no row changed.
void rename_render_session(AccountRows& rows, std::string_view id, std::string_view title, std::string_view now);
// Deletes the session's nodes and the session row in one transaction and
// returns the deleted node ids, in selection order, for their files.
std::vector<std::string> delete_render_session_rows(AccountRows& rows, std::string_view id);
// The session of a node ("legacy" for a row without one), or nullopt.
std::optional<std::string> find_render_item_session(AccountRows& rows, std::string_view item_id);

}  // namespace vq::rendering
