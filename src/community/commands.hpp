#pragma once
#include "app/dispatcher.hpp"

namespace vq::community {

// The community board's commands: the feed and post view, writing and editing
// posts, likes, reports and moderation, the community profile and
// notifications, and comments on posts and prompts.
void register_community_commands(CommandTable& t);

}  // namespace vq::community
