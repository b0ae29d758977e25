#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/body_buffer.hpp"
#include "support/child_process.hpp"
#include "support/memory_probe.hpp"

namespace vq {
namespace {

// A body goes in as pieces; what the buffer keeps and answers. A declared
// body never grows past the string reserved for it (growing would copy it).
TEST(BodyBuffer, HoldsWhatCameWithinItsDeclaredLength) {
  constexpr std::size_t kBlock = api::MappedBlock::kSize;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> declared;
    std::vector<std::string> pieces;
    std::size_t refused_at;  // the first piece refused; pieces.size() when none
    std::string body;
  };
  const std::string big(kBlock + 10, 'b');
  const std::vector<Case> cases = {
      {"declared, the body shorter", 10, {"abc", "def"}, 2, "abcdef"},
      {"declared, exactly", 6, {"abc", "def"}, 2, "abcdef"},
      {"declared, the body longer", 4, {"abc", "def", "g"}, 1, "abc"},
      {"a zero length", 0, {}, 0, ""},
      {"a zero length, bytes after it", 0, {"a"}, 0, ""},
      {"no length, across blocks", std::nullopt, {big, "tail"}, 2, big + "tail"},
      {"no length, nothing", std::nullopt, {}, 0, ""},
  };
  for (const auto& c : cases) {
    api::BodyBuffer b;
    if (c.declared) b.expect(*c.declared);
    std::size_t refused = c.pieces.size();
    for (std::size_t i = 0; i < c.pieces.size() && refused == c.pieces.size(); ++i)
      if (!b.append(c.pieces[i])) refused = i;
    EXPECT_EQ(refused, c.refused_at) << c.what;
    EXPECT_EQ(b.size(), c.body.size()) << c.what;
    const std::string got = b.take();
    EXPECT_EQ(got, c.body) << c.what;
    if (c.declared) {
      EXPECT_EQ(got.capacity(), std::max<std::size_t>(*c.declared, std::string().capacity())) << c.what;
    }
  }
}

// A reservation or a block the system refuses is std::bad_alloc, for the
// download to report as out of memory.
TEST(BodyBuffer, MemoryRefusedIsBadAlloc) {
  if (!test::kAddressSpaceLimitHolds) GTEST_SKIP() << "no allocation can be made to fail under the address sanitizer";
  const int failed = test::run_in_child([] {
    test::AddressSpaceRoom room(std::size_t{16} << 20);
    int bits = 0;
    try {
      api::BodyBuffer b;
      b.expect(std::uint64_t{200} << 20);
      bits |= 1;
    } catch (const std::bad_alloc&) {
    }
    try {
      api::BodyBuffer b;
      const std::string piece(1 << 20, 'x');
      for (int i = 0; i < 64; ++i) b.append(piece);
      bits |= 2;
    } catch (const std::bad_alloc&) {
    }
    return bits;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vq
