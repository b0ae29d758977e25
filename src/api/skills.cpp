/*
 * Fetches the skills manifest for one desktop version and returns it both parsed and as raw text.
 */
#include "api/skills.hpp"

#include "api/client.hpp"
#include "util/url.hpp"

namespace vq::api {

awaitable<JsonAnswer> fetch_skills_manifest(const ApiClient& api, std::string token, std::string desktop_version) {
  auto url = api.url("/skills/manifest") + "?desktopVersion=" + url::form_encode(desktop_version);
  auto r = co_await get_with_texts(api, std::move(url), std::move(token), kSkillsManifestTimeout, kDefaultMaxBody,
                                   "스킬 매니페스트 조회", kParseFailurePrefix);
  JsonAnswer answer;
  // Parse before the move below, which takes the text out of r.body.
  answer.value = parse_answer_json(r.body);
  answer.text = std::move(r.body);
  co_return answer;
}

}  // namespace vq::api
