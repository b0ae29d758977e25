#pragma once
// The notes list answer, read as it arrives. A board's cards may carry a
// picture of up to 8 MB each inline, so the answer is never kept whole nor
// parsed into a document: only the members a note is read from are kept, one
// small object per card, and everything else is checked and dropped.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/note_record.hpp"
#include "util/json.hpp"

namespace vq::canvas {

// The largest list answer read. Well beyond the default answer cap, which a
// board of nine full-size pictures passes.
inline constexpr std::size_t kNoteListMaxAnswer = std::size_t(1) << 30;

class NoteListReader {
 public:
  explicit NoteListReader(std::size_t max_answer = kNoteListMaxAnswer);
  ~NoteListReader();
  NoteListReader(const NoteListReader&) = delete;
  NoteListReader& operator=(const NoteListReader&) = delete;

  // The next piece of the answer; false once the answer is refused (not
  // JSON, or longer than the cap): error() says why.
  bool feed(std::string_view bytes);
  // The answer has ended; false when it is not one complete JSON text.
  bool finish();
  // The parser's message (or the cap's), empty while all is well.
  const std::string& error() const;

  // After finish(): the card array of the answer, `cards` or else
  // `notifyCards`, each card an object of the members read_notify_card looks
  // at (null for an element that is no object). Throws vq::Error with
  // kNoteAnswerInvalid when the answer names no such array.
  std::vector<json::value> take_cards();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every card read as a note, inline pictures checked, in their order; each
// card is released once read. Blocking work (pictures are decoded).
struct ListedNotes {
  std::vector<WorkshareNote> notes;
  bool unreadable = false;  // some card was no note
};
ListedNotes read_listed_cards(std::vector<json::value> cards);

// The list's answer; each note is released once written.
json::array notes_to_json(std::vector<WorkshareNote> notes);

}  // namespace vq::canvas
