#pragma once
// Binary answers on their way to the page. The shell never puts bytes into
// script text: it holds them under a one-time id that cannot be guessed, the
// page's bridge fetches them from the app's own scheme in pieces, in order,
// each once, and what is not fetched in time is dropped.
//
// Pieces, not one response: WebKit reads a scheme response as fast as the
// shell hands it over and queues it for the web process, which takes it far
// more slowly, so a whole answer in one response was held about twice in the
// studio until the page had it. A piece is asked for once the one before has
// arrived, so at most one is on its way.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vq::shell {

// The path under the app's origin where the page fetches an answer's
// pieces: kByteAnswerPath + id + "/" + the piece's number, from 0.
inline constexpr std::string_view kByteAnswerPath = "/__answer/";

struct AnswerPiecePath {
  std::string_view id;
  std::size_t index = 0;
};
// The id and piece of a byte-answer path, or nothing for any other path.
std::optional<AnswerPiecePath> byte_answer_piece(std::string_view path);

class ByteAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::shared_ptr<const std::string>;
  static constexpr Clock::duration kDefaultTtl = std::chrono::seconds(60);
  static constexpr std::size_t kPieceBytes = std::size_t{16} << 20;

  explicit ByteAnswers(Clock::duration ttl = kDefaultTtl, std::size_t piece = kPieceBytes)
      : ttl_(ttl), piece_(piece) {}

  // Holds the bytes and returns their id: 32 random bytes as hex.
  std::string put(Bytes bytes, Clock::time_point now = Clock::now());

  // A piece: a view into the answer's bytes, which it holds.
  struct Piece {
    Bytes bytes;
    std::string_view view;
  };
  // The piece `index` of an answer, which must be the next one (0 first,
  // each once); the answer is gone with its last piece. Each piece gives the
  // answer a new time-to-live. Nothing for an unknown, finished or expired
  // id, or a piece out of turn.
  std::optional<Piece> next_piece(std::string_view id, std::size_t index, Clock::time_point now = Clock::now());
  // Drops an answer the page no longer wants.
  void drop(std::string_view id);
  // Drops every answer (a new page fetches none of them).
  void drop_all();
  // Drops what was not taken within the time-to-live.
  void drop_expired(Clock::time_point now = Clock::now());
  std::size_t held() const;
  Clock::duration ttl() const { return ttl_; }

 private:
  struct Entry {
    Bytes bytes;
    Clock::time_point expires;
    std::size_t next = 0;  // the piece the page asks for next
  };
  void drop_expired_locked(Clock::time_point now);

  Clock::duration ttl_;
  std::size_t piece_;
  mutable std::mutex m_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vq::shell
