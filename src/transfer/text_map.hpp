#pragma once
// Lookup tables for the bundle split, where millions of short ids are looked
// up once each: texts copied into large blocks that never move, and an open
// addressing table keyed by views of such texts (or of the bundle itself).
#include <cstdint>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::transfer {

class TextArena {
 public:
  std::string_view keep(std::string_view s) {
    if (s.size() > kBlock / 4) {
      big_.push_back(std::make_unique<char[]>(s.size()));
      std::memcpy(big_.back().get(), s.data(), s.size());
      return {big_.back().get(), s.size()};
    }
    if (blocks_.empty() || used_ + s.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_, big_;
  std::size_t used_ = 0;
};

// V must be trivially copyable (counts and indices).
template <typename V>
class TextMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  TextMap() = default;
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;
  TextMap(TextMap&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), capacity_(o.capacity_), size_(o.size_) {}
  TextMap& operator=(TextMap&& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~TextMap() { std::free(slots_); }

  std::size_t size() const { return size_; }

  V* find(std::string_view key) {
    if (!slots_) return nullptr;
    const std::uint32_t h = hash(key);
    for (std::size_t i = h & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (!s.data) return nullptr;
      if (s.hash == h && s.key() == key) return &s.value;
    }
  }
  const V* find(std::string_view key) const { return const_cast<TextMap*>(this)->find(key); }

  // The entry for `key`, added with `value` when missing; true when added.
  std::pair<V*, bool> try_emplace(std::string_view key, V value) {
    if ((size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ ? capacity_ * 2 : 64);
    const std::uint32_t h = hash(key);
    for (std::size_t i = h & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (!s.data) {
        s = Slot{key.data() ? key.data() : "", static_cast<std::uint32_t>(key.size()), h, value};
        ++size_;
        return {&s.value, true};
      }
      if (s.hash == h && s.key() == key) return {&s.value, false};
    }
  }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    std::size_t capacity = 64;
    while (capacity * 3 < n * 4) capacity *= 2;
    if (capacity > capacity_) rehash(capacity);
  }

  void clear() {
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = size_ = 0;
  }

 private:
  // A slot is free while `data` is null; keys are shorter than 4 GiB.
  struct Slot {
    const char* data;
    std::uint32_t size;
    std::uint32_t hash;
    V value;
    std::string_view key() const { return {data, size}; }
  };

  static std::uint32_t hash(std::string_view key) {
    std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // Zeroed storage comes from calloc: large tables get untouched pages that
  // the system fills on first use.
  void rehash(std::size_t capacity) {
    auto* fresh = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (!fresh) throw std::bad_alloc();
    for (std::size_t j = 0; j < capacity_; ++j) {
      if (!slots_[j].data) continue;
      std::size_t i = slots_[j].hash & (capacity - 1);
      while (fresh[i].data) i = (i + 1) & (capacity - 1);
      fresh[i] = slots_[j];
    }
    std::free(slots_);
    slots_ = fresh;
    capacity_ = capacity;
  }

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vq::transfer
