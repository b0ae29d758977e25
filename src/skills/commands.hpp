#pragma once
#include <string>

#include "app/dispatcher.hpp"

namespace vq::skills {

// skill_install, skills_signing_key_status, skills_installed_status,
// skills_remote_manifest; packages are verified with the built-in
// skill-signing key.
void register_skill_commands(CommandTable& t);
// The same with the given key (Base64 of 32 bytes).
void register_skill_commands_with_key(CommandTable& t, std::string public_key_text);

}  // namespace vq::skills
