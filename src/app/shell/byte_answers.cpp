/*
 * Parses piece paths and hands out held answers piece by piece, with the map guarded by one mutex.
 * put files the shared bytes under a fresh id, byte_answer_piece yields the id and index that
 * next_piece takes, and the entry goes with its last piece. No timer runs here: put, next_piece
 * and drop_expired sweep out stale entries, so one can outlast its deadline until the next such
 * call.
 */
#include "app/shell/byte_answers.hpp"

#include <algorithm>
#include <cstring>

#include "util/crypto.hpp"

namespace vq::shell {

std::optional<AnswerPiecePath> byte_answer_piece(std::string_view path) {
  if (!path.starts_with(kByteAnswerPath)) return std::nullopt;
  auto rest = path.substr(kByteAnswerPath.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto number = rest.substr(slash + 1);
  // Nine digits at most keep the index below 10^9, so the sum below cannot overflow even a 32-bit
  // size_t.
  if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  AnswerPiecePath p{rest.substr(0, slash), 0};
  for (char c : number) p.index = p.index * 10 + static_cast<std::size_t>(c - '0');
  return p;
}

std::string ByteAnswers::put(Bytes bytes, Clock::time_point now) {
  std::string id = crypto::hex(crypto::random_bytes(32));
  std::lock_guard l(m_);
  drop_expired_locked(now);
  entries_[id] = Entry{std::move(bytes), now + ttl_, 0};
  return id;
}

std::optional<ByteAnswers::Piece> ByteAnswers::next_piece(std::string_view id, std::size_t index,
                                                          Clock::time_point now) {
  std::lock_guard l(m_);
  drop_expired_locked(now);
  auto it = entries_.find(id);
  if (it == entries_.end() || index != it->second.next) return std::nullopt;
  Entry& e = it->second;
  const std::size_t size = e.bytes->size();
  // With 4 MiB pieces, a 10 MiB answer gives 4, 4 and 2 MiB: index 2 starts at 8 and reaches the
  // end, which erases the entry. An empty answer still gives one empty piece at index 0.
  const std::size_t from = std::min(size, index * piece_);
  const std::size_t n = std::min(piece_, size - from);
  // The piece shares ownership of the bytes, so its view outlives the erase below.
  Piece p{e.bytes, std::string_view(*e.bytes).substr(from, n), 0};
  if (from + n >= size) {
    entries_.erase(it);
  } else {
    ++e.next;
    e.expires = now + ttl_;
  }
  return p;
}

std::size_t ByteAnswers::Piece::read(void* buffer, std::size_t count) {
  const std::size_t n = std::min({count, kReadBytes, view.size() - at});
  if (n) std::memcpy(buffer, view.data() + at, n);
  at += n;
  return n;
}

void ByteAnswers::drop(std::string_view id) {
  std::lock_guard l(m_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

void ByteAnswers::drop_all() {
  std::lock_guard l(m_);
  entries_.clear();
}

void ByteAnswers::drop_expired(Clock::time_point now) {
  std::lock_guard l(m_);
  drop_expired_locked(now);
}

// The caller must hold m_; std::mutex is not recursive, so locking here again would deadlock.
void ByteAnswers::drop_expired_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) it = entries_.erase(it);
    else ++it;
  }
}

std::size_t ByteAnswers::held() const {
  std::lock_guard l(m_);
  return entries_.size();
}

}  // namespace vq::shell
