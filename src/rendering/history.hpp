#pragma once
// The nodes of one render session: listing, renaming, moving, linking and
// deleting rows. Every function here runs on a blocking thread with the
// database lock held (StudioDb::run / with_lock).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "rendering/store.hpp"

namespace vq::rendering {

inline constexpr std::uint32_t kDefaultHistoryLimit = 50;
inline constexpr std::uint32_t kMaxHistoryLimit = 500;
inline constexpr std::size_t kMaxPromptChars = 4000;

inline constexpr const char* kBlankPrompt = "렌더 히스토리 이름은 비워둘 수 없습니다";
inline constexpr const char* kHistoryNotFound = "렌더 히스토리를 찾을 수 없습니다";
inline constexpr const char* kBadCoordinate = "좌표 값이 올바르지 않습니다";
inline constexpr const char* kNodeNotFound = "렌더 노드를 찾을 수 없습니다";
inline constexpr const char* kSelfParent = "자기 자신을 부모로 연결할 수 없습니다";
inline constexpr const char* kParentNotFound = "연결할 렌더 노드를 찾을 수 없습니다";
inline constexpr const char* kOtherSession = "같은 렌더 세션 안에서만 엣지를 연결할 수 있습니다";
inline constexpr const char* kNewCycle = "순환되는 히스토리 엣지는 만들 수 없습니다";
inline constexpr const char* kStoredCycle = "기존 히스토리 엣지에 순환이 있습니다";

// White_Space trimmed, then cut to 4000 scalars (nothing trimmed after the
// cut); a blank prompt is refused.
std::string clean_render_prompt(std::string_view raw);

// Each works on the account's own nodes alone: another account's node, or
// one of no account, is no node here.

// A session's nodes, newest first; a row that does not fit the column kinds
// fails the whole list.
std::vector<RenderHistoryItem> list_render_history(AccountRows& rows,
                                                   std::string_view session_id, std::uint32_t limit);

// Replaces the prompt and moves the session's updated_at, in one transaction.
void rename_render_item(AccountRows& rows, std::string_view id, std::string_view prompt,
                        std::string_view now);

// Makes the node's children roots and deletes its row, both or neither; false
// when the account has no such node (nothing changed).
bool delete_render_item_rows(AccountRows& rows, std::string_view id);

void update_render_position(AccountRows& rows, std::string_view id, double x, double y);

// Sets (or with nullopt clears) the edge into a node, inside its session and
// never closing a cycle.
void link_render_parent(AccountRows& rows, std::string_view id,
                        const std::optional<std::string>& parent_id);

// Whether the node is the account's.
bool owns_render_item(AccountRows& rows, std::string_view id);

}  // namespace vq::rendering
