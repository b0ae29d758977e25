/*
 * Lists installed skills by walking each client's skills folder and reading the marker that an
 * installation leaves in every skill folder. Whatever cannot be read or does not fit is skipped,
 * so the answer may be shorter but a bad entry does not fail it.
 */
#include "skills/status.hpp"

#include <filesystem>

#include "skills/install.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::skills {

namespace {

const json::string* string_member(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

void append_client(json::array& out, std::string_view client) {
  stdfs::path dir;
  try {
    dir = resolve_skill_client_dir(client);
  } catch (const Error&) {
    // Without a home folder this client adds nothing, and the other one is still tried.
    return;
  }
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    try {
      // This passes over staging and backup folders, whose names contain dots, so a copy set aside
      // during a swap is not listed as a second installation.
      validate_skill_dir_name(name);
    } catch (const Error&) {
      continue;
    }
    auto marker = fs::read_file(it->path() / std::string(kSkillMarkerName));
    if (!marker || !text::is_valid_utf8(*marker)) continue;
    auto value = json::try_parse(*marker);
    if (!value || !value->is_object()) continue;
    auto* id = string_member(value->get_object(), "skillId");
    auto* version = string_member(value->get_object(), "skillVersion");
    if (!id || !version) continue;
    out.push_back(json::object{{"skillId", *id}, {"client", client}, {"skillVersion", *version}});
  }
}

}  // namespace

json::array read_installed_skills() {
  json::array out;
  append_client(out, kClaudeCode);
  append_client(out, kCodex);
  return out;
}

}  // namespace vq::skills
