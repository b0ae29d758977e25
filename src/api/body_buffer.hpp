#pragma once
// A body of untrusted length, held once. With its length declared (within
// the caller's cap) it is written straight into one string reserved at that
// size, and nothing past that length is taken, so the string never grows (a
// growth would copy what came before). Without, it is kept in mapped blocks,
// so that no growth copies what came before, and joined once at the end into
// one string of its size, each block unmapped as soon as it is copied: the
// peak stays at the body and one block.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace vq::api {

// What a download reports when the body cannot be held.
inline constexpr std::string_view kBodyOutOfMemory = "out of memory";
inline constexpr std::string_view kBodyPastItsLength = "the body is longer than its declared length";

// One block of a body of unknown length, mapped from the system on its own:
// unmapped, it is given back at once. A block the allocator handed out
// would, once freed, stay resident for its next use, and a body joined from
// such blocks would be held twice.
class MappedBlock {
 public:
  static constexpr std::size_t kSize = std::size_t(4) << 20;
  MappedBlock();  // throws std::bad_alloc
  MappedBlock(MappedBlock&& o) noexcept;
  MappedBlock& operator=(MappedBlock&&) = delete;
  ~MappedBlock();
  // Takes what fits of `piece`; the rest is left in it.
  void fill(std::string_view& piece);
  bool full() const { return used_ == kSize; }
  std::string_view bytes() const { return {data_, used_}; }

 private:
  char* data_ = nullptr;
  std::size_t used_ = 0;
};

class BodyBuffer {
 public:
  // The declared length, before the first byte: reserved whole at once.
  // Throws std::bad_alloc when it cannot be.
  void expect(std::uint64_t length);
  // False, keeping nothing of the piece, when it would pass the declared
  // length. Throws std::bad_alloc when no block can be mapped.
  bool append(std::string_view piece);
  std::uint64_t size() const { return size_; }
  // The body as one string; throws std::bad_alloc when the join cannot be made.
  std::string take();

 private:
  bool declared_ = false;
  std::uint64_t length_ = 0;
  std::string whole_;
  std::deque<MappedBlock> blocks_;
  std::uint64_t size_ = 0;
};

}  // namespace vq::api
