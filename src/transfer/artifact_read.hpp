#pragma once
// Reading a workshare artifact for the user interface through the bundle
// cache: its bytes, its text, and the viewer's curves envelope.
#include "app/dispatcher.hpp"

namespace vq::transfer {

// How many artifact reads hold an artifact's bytes at once (each up to the
// bundle bound); the others wait their turn.
inline constexpr std::size_t kLargeReadsAtOnce = 2;

inline constexpr const char* kViewerFallbackLog = "[viewer-curves] envelope build failed, falling back: ";

void register_artifact_read_commands(CommandTable& t);

}  // namespace vq::transfer
