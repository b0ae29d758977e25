#pragma once
// What the application has installed for the outside AI clients, read from
// the markers of the skill folders; never fails on account of the disk.
#include "util/json.hpp"

namespace vq::skills {

// [{skillId, client, skillVersion}], claude-code first, then codex, each in
// the order the system lists the folder.
json::array read_installed_skills();

}  // namespace vq::skills
