#pragma once
// The viewer-curves envelope: every curve a mesh bundle draws, at every place
// an instance puts it, as a table of records and a run of 32-bit float
// vertices (arcs already turned into polylines), behind a JSON header that
// carries the rest of the bundle with its curve lists emptied:
//   "VVC1", curve count, float count, JSON length, 0 (u32 LE each);
//   the JSON header; zero padding to a multiple of 4;
//   per curve: first vertex, vertex count, colour 0x00RRGGBB, closed (u32 LE);
//   x, y, z of every vertex (f32 LE).
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::transfer {

inline constexpr std::size_t kMaxViewerPlacements = 250'000;
// 32-bit counts always fit, and the vertex table stays within 384 MiB.
inline constexpr std::uint64_t kMaxViewerVertices = 33'554'432;
inline constexpr std::uint32_t kDefaultCurveColour = 0x475569;

struct ViewerCurve {
  std::vector<std::array<double, 3>> points;  // at least 2
  std::uint32_t colour = kDefaultCurveColour;
  bool closed = false;
};

using Matrix4 = std::array<double, 16>;  // row-major

// The envelope of a bundle (plain or gzip); throws vq::Error with the
// English text meant for the fallback's log line.
std::string build_viewer_curves_envelope(std::string_view bytes);

struct ViewerEnvelope {
  std::optional<std::string> envelope;  // gzip-compressed; none on failure
  std::string error;                    // why not, when there is none
  std::string input;                    // the bytes given, unchanged
  bool past_room = false;               // none, as it needs more than its room: no failure
};
// Build and gzip; the input comes back either way for the fallback answer.
// An envelope of more than `room` bytes (before compression: known before
// any of it is written) is not built: past_room.
ViewerEnvelope build_viewer_envelope(std::string bytes,
                                     std::uint64_t room = std::numeric_limits<std::uint64_t>::max());

// One curve entry (object or array form, as raw JSON text) made ready to
// draw: points read, arcs expanded, colour resolved; nothing when the curve
// draws nothing. Throws when the entry itself cannot be read.
std::optional<ViewerCurve> prepare_viewer_curve_json(std::string_view curve_json);

}  // namespace vq::transfer
