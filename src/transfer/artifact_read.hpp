#pragma once
// Reading a workshare artifact for the user interface through the bundle
// cache: its bytes, its text, and the viewer's curves envelope.
#include "app/dispatcher.hpp"
#include "transfer/read_turns.hpp"

namespace vq::transfer {

inline constexpr const char* kViewerFallbackLog = "[viewer-curves] envelope build failed, falling back: ";

void register_artifact_read_commands(CommandTable& t);

}  // namespace vq::transfer
