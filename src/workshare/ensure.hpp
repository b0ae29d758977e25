#pragma once
// The two projects the studio makes itself, on demand: the personal
// workspace and the hidden modeling library. Each is found by its exact name
// in the user's list, and created when the list does not hold it.
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vq::workshare {

inline constexpr std::string_view kWorkspaceName = "내 Workshare 작업";
inline constexpr std::string_view kWorkspaceDescription =
    "로컬 CAD 작업을 클라우드 버전 그래프로 올리는 개인 Workshare 작업공간";
inline constexpr std::string_view kLibraryDescription = "모델링 라이브러리 객체 자산 보관함 (자동 생성)";

// The first listed project whose "name" is `name` byte for byte, as listed;
// else the record of a new private one. Calls for one name are serialised in
// the process, from the listing to the creation, so two cannot both create.
awaitable<json::value> ensure_named_project(const api::ApiClient& api, std::string token, std::string_view name,
                                            std::string_view description);

}  // namespace vq::workshare
