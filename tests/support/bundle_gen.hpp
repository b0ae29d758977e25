#pragma once
// Generated mesh bundles: large ones in fixed shapes for the split's
// benchmarks and limit tests, small random ones for its property tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::test {

enum class BundleShape {
  flat,            // many small meshes and curves sharing source ids
  value_dense,     // few records with long vertex and face arrays
  instance_heavy,  // definitions placed often enough to split the instances
  semantic_heavy,  // one semantic object per group (of a mesh and a curve)
};
std::string_view bundle_shape_name(BundleShape shape);

// The JSON array text of n zeros: "[0,0,...]".
inline std::string zeros(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Compact JSON of at most `bytes` bytes (and close to it). Deterministic.
std::string make_bundle(BundleShape shape, std::size_t bytes);

struct RandomBundleOptions {
  bool dense = false;          // records heavy enough to need several chunks
  bool instance_split = false;  // definitions weighing more than one chunk may expand
  bool white_space = false;     // blanks between tokens
};
// A small bundle drawn from the seed: every representation record carries a
// unique "seq" member so a test can find it again in the chunks.
std::string random_bundle(std::uint64_t seed, RandomBundleOptions options = {});

}  // namespace vq::test
