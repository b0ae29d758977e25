#pragma once
// The skills manifest the back end publishes.
#include <chrono>
#include <string>

#include "api/answer_reader.hpp"

namespace vq::api {

inline constexpr std::chrono::seconds kSkillsManifestTimeout{20};

// GET /skills/manifest?desktopVersion=..; throws vq::Error with the send,
// status ("스킬 매니페스트 조회 실패 (HTTP n)") or parse failure text.
awaitable<JsonAnswer> fetch_skills_manifest(const ApiClient& api, std::string token, std::string desktop_version);

}  // namespace vq::api
