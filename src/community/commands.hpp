#pragma once
#include "app/dispatcher.hpp"

namespace vq::community {

// The community board's commands: community_posts_list, community_post_get,
// community_post_translate.
void register_community_commands(CommandTable& t);

}  // namespace vq::community
