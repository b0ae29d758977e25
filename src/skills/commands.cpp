#include "skills/commands.hpp"

#include "api/skills.hpp"
#include "app/shell_commands.hpp"
#include "skills/install.hpp"
#include "skills/status.hpp"

namespace vq::skills {

namespace {

// The Base64 public key of the skill-signing key (a build setting).
constexpr const char* kSkillPublicKey = VELQOR_SKILL_PUBKEY;

}  // namespace

void register_skill_commands(CommandTable& t) { register_skill_commands_with_key(t, kSkillPublicKey); }

void register_skill_commands_with_key(CommandTable& t, std::string public_key_text) {
  t.async("skill_install", Owner::machine, [public_key_text](Call& c) -> awaitable<json::value> {
    auto skill_id = c.text("skillId");
    auto client = c.text("client");
    auto api = c.state<api::ApiClient>("api");
    auto auth = c.state<auth::AuthService>("auth");
    co_return co_await skill_install(std::move(api), std::move(auth), std::move(skill_id), std::move(client),
                                     public_key_text);
  });

  // Whether the built-in key can verify a package at all, so the screen can
  // say so before an install is tried: {usable, error} with the install's text.
  t.async("skills_signing_key_status", Owner::machine, [public_key_text](Call&) -> awaitable<json::value> {
    json::value error = nullptr;
    try {
      (void)skill_public_key(public_key_text);
    } catch (const Error& e) {
      error = e.what();
    }
    co_return json::object{{"usable", error.is_null()}, {"error", std::move(error)}};
  });

  t.async("skills_installed_status", Owner::machine, [](Call&) -> awaitable<json::value> {
    auto read = [] { return read_installed_skills(); };
    co_return co_await run_blocking(read);
  });

  t.async("skills_remote_manifest", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto auth = c.state<auth::AuthService>("auth");
    auto token = co_await auth->access_token();
    if (!token.ok()) throw Error(token.error());
    auto answer = co_await api::fetch_skills_manifest(*api, token.value(), kAppVersion);
    co_return std::move(answer.value);
  });
}

}  // namespace vq::skills
