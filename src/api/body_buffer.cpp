/*
 * Collects a body piece by piece in one of two modes, fixed by whether expect ran before the first
 * byte: one reserved string, or a queue of mapped blocks that take drains front to back. size_
 * counts the accepted bytes in both.
 */
#include "api/body_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vq::api {

MappedBlock::MappedBlock() {
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

// Nulling the source leaves one owner, so the mapping is released once.
MappedBlock::MappedBlock(MappedBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), used_(o.used_) {}

MappedBlock::~MappedBlock() {
  if (data_) ::munmap(data_, kSize);
}

void MappedBlock::fill(std::string_view& piece) {
  const std::size_t n = std::min(piece.size(), kSize - used_);
  std::memcpy(data_ + used_, piece.data(), n);
  used_ += n;
  piece.remove_prefix(n);
}

void BodyBuffer::expect(std::uint64_t length) {
  if (size_ != 0) return;
  whole_.reserve(static_cast<std::size_t>(length));
  declared_ = true;
  length_ = length;
}

bool BodyBuffer::append(std::string_view piece) {
  if (declared_) {
    // size_ never exceeds length_, so the subtraction cannot wrap: at 90 of 100 bytes, a piece of
    // 11 is refused whole.
    if (piece.size() > length_ - size_) return false;
    whole_.append(piece);
    size_ += piece.size();
    return true;
  }
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().full()) blocks_.emplace_back();
    const std::size_t before = piece.size();
    blocks_.back().fill(piece);
    size_ += before - piece.size();
  }
  return true;
}

std::string BodyBuffer::take() {
  if (declared_) return std::move(whole_);
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (; !blocks_.empty(); blocks_.pop_front()) out.append(blocks_.front().bytes());
  return out;
}

}  // namespace vq::api
