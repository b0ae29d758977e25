#pragma once
#include "app/dispatcher.hpp"

namespace vq::community {

// The community board's commands: the feed and post view, writing and editing
// posts, likes, reports and moderation, the community profile and
// notifications, comments on posts and prompts, and the shared-prompt gallery
// with its images.
void register_community_commands(CommandTable& t);

}  // namespace vq::community
