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
//
// Sizes, both measured through the web view: WebKit sends each read of a
// response to the web process as one message, and a message past 4 KiB goes
// through a shared memory region of its own (made, filled, mapped and
// unmapped in both processes), which cost more than everything else of a
// hand-over; reads of at most kReadBytes go inline. The web process's work
// per response grows with the square of its reads, so a piece is small
// enough for that to stay minor and large enough for few requests.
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
  static constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
  // The most one read of a piece hands out: WebKit's message header and
  // this fit its 4096-byte inline limit with room to spare.
  static constexpr std::size_t kReadBytes = 3840;

  explicit ByteAnswers(Clock::duration ttl = kDefaultTtl, std::size_t piece = kPieceBytes)
      : ttl_(ttl), piece_(piece) {}

  // Holds the bytes and returns their id: 32 random bytes as hex.
  std::string put(Bytes bytes, Clock::time_point now = Clock::now());

  // A piece: a view into the answer's bytes, which it holds, read from the
  // front.
  struct Piece {
    Bytes bytes;
    std::string_view view;
    std::size_t at = 0;
    // Copies the piece's next bytes to `buffer`: at most `count` and at most
    // kReadBytes; 0 once it is all read.
    std::size_t read(void* buffer, std::size_t count);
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
