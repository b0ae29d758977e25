/*
 * Reads a notes list answer piece by piece and turns it into notes. NoteListReader::feed passes
 * bytes to a JSON parser whose Handler keeps a stack of open containers and a `slot` saying what
 * the next value is for; wanted values go into one small object per card, the rest are parsed and
 * dropped. The order is feed until the bytes end, then finish, then take_cards once, since it
 * moves the list out. read_listed_cards makes notes of those cards through read_notify_card, and
 * notes_to_json writes notes as JSON, both letting go of an element as soon as it is used.
 */
#include "canvas/note_list.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstdint>
#include <optional>

#include "canvas/notes.hpp"
#include "util/error.hpp"
#include "util/json_sax.hpp"

namespace vq::canvas {

namespace {

namespace bj = boost::json;

// What an open container is to the reader.
enum class Role : std::uint8_t { skip, root, list, card, position, images, first_image };

// What the next value is for.
enum class Slot : std::uint8_t { skip, root, cards, notify_cards, card, text, number, position, images, first_image };

// The members read_notify_card reads, by the container they stand in. A
// member given twice keeps its last value, as a parsed document does.
constexpr std::string_view kCardTexts[] = {"id", "projectId", "text", "color", "imageDataUrl", "author", "updatedAt"};
constexpr std::string_view kCardNumbers[] = {"widthPx", "heightPx"};
constexpr std::string_view kPositionNumbers[] = {"x", "y"};
constexpr std::string_view kImageTexts[] = {"dataUrl", "artifactId"};
// Longer keys are none of the above.
constexpr std::size_t kLongestKey = 16;

// Returns the table's own entry, not the key passed in: Handler::member keeps this view after
// on_key has cleared the key buffer.
template <std::size_t N>
const std::string_view* member_of(const std::string_view (&names)[N], std::string_view key) {
  for (const std::string_view& name : names)
    if (name == key) return &name;
  return nullptr;
}

bj::parse_options reader_options() {
  bj::parse_options o;
  o.max_depth = json::kMaxDepth;
  return o;
}

// True for an empty piece too, so a piece without bytes may follow the end of the document.
bool json_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The difference between absent and not_array decides take_cards: a `cards` member of the wrong
// kind rules out `notifyCards`, a missing one does not.
enum class ListState : std::uint8_t { absent, not_array, array };

// Receives the parser's events. A key sets `slot` through slot_for_key, the next value acts on it,
// and value_done sets it for what follows. The pointers in the frames, `target` and `images` reach
// into the values being built. They hold because a list gains no element while one of its cards is
// open, and a card gains no member while its position or picture is open.
struct Handler : json::SaxIgnore {
  struct Frame {
    Role role;
    std::size_t elements = 0;
    json::object* object = nullptr;  // the card, position or first picture being filled
    bool notify = false;             // a list: `notifyCards`, not `cards`
  };
  std::vector<Frame> stack;
  Slot slot = Slot::root;
  // Where a kept text or number goes.
  json::object* target = nullptr;
  std::string_view member;
  json::string pending;  // a kept text's pieces
  std::string key;
  bool key_too_long = false;

  bool root_object = false;
  ListState cards_state = ListState::absent;
  ListState notify_state = ListState::absent;
  std::vector<json::value> cards;
  std::vector<json::value> notify_cards;
  json::array* images = nullptr;  // the current card's `images`

  // The next value of the container on top, once the last one has ended.
  void value_done() {
    if (stack.empty()) {
      slot = Slot::skip;
      return;
    }
    Frame& top = stack.back();
    // In a list another card may follow, whereas after the first element of `images` the rest is
    // skipped, as read_notify_card looks at the front one alone.
    switch (top.role) {
      case Role::list: slot = Slot::card; break;
      case Role::images:
        ++top.elements;
        slot = Slot::skip;
        break;
      default: slot = Slot::skip; break;
    }
  }

  // An element that is no card object: read as unreadable.
  void element_not_object() {
    // A null holds the element's place: in a list it makes read_listed_cards set `unreadable`, in
    // `images` it keeps a later picture from passing as the first. In other slots nothing is
    // stored, so a member of the wrong kind stays missing.
    if (slot == Slot::card) current_list().emplace_back(nullptr);
    else if (slot == Slot::first_image) images->emplace_back(nullptr);
  }
  std::vector<json::value>& current_list() {
    // The list frame is on top while its elements begin.
    return stack.back().notify ? notify_cards : cards;
  }

  // Leaves `slot` at skip, so a caller whose container has wanted elements must set it after this
  // call, not before.
  void begin(Role role, json::object* object = nullptr, bool notify = false) {
    stack.push_back({role, 0, object, notify});
    slot = Slot::skip;
  }

  bool on_object_begin(ec_t&) {
    switch (slot) {
      case Slot::root:
        root_object = true;
        begin(Role::root);
        break;
      case Slot::card: {
        // current_list reads the top frame, so the list has to be taken before begin pushes the
        // card's own frame.
        auto& list = current_list();
        list.emplace_back(json::object{});
        begin(Role::card, &list.back().get_object());
        break;
      }
      case Slot::position: {
        json::value& v = (*target)["position"];
        v = json::object{};
        begin(Role::position, &v.get_object());
        break;
      }
      case Slot::first_image:
        images->emplace_back(json::object{});
        begin(Role::first_image, &images->back().get_object());
        break;
      default: begin(Role::skip); break;
    }
    return true;
  }
  bool on_array_begin(ec_t&) {
    switch (slot) {
      case Slot::cards:
        cards_state = ListState::array;
        begin(Role::list);
        slot = Slot::card;
        break;
      case Slot::notify_cards:
        notify_state = ListState::array;
        begin(Role::list, nullptr, true);
        slot = Slot::card;
        break;
      case Slot::images: {
        json::value& v = (*target)["images"];
        v = json::array{};
        images = &v.get_array();
        begin(Role::images);
        slot = Slot::first_image;
        break;
      }
      // An array where a card or picture object belongs counts as one unreadable element; what it
      // holds is passed over under a skip frame.
      default:
        element_not_object();
        begin(Role::skip);
        break;
    }
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    stack.pop_back();
    value_done();
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    stack.pop_back();
    value_done();
    return true;
  }

  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    // At most 16 bytes of a key are held, however it is split. Once a piece would pass that, the
    // flag stays set until on_key, which skips the value.
    if (!key_too_long) {
      if (key.size() + s.size() > kLongestKey) key_too_long = true;
      else key.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(sv_t s, std::size_t n, ec_t& ec) {
    // The closing piece arrives here and is joined like the others. The slot is chosen before the
    // buffer is emptied for the next key.
    on_key_part(s, n, ec);
    slot = key_too_long ? Slot::skip : slot_for_key(stack.back());
    key.clear();
    key_too_long = false;
    return true;
  }

  // Which value a key introduces; a kept member drops what an earlier one of
  // the same name left.
  Slot slot_for_key(Frame& f) {
    const std::string_view k = key;
    switch (f.role) {
      case Role::root:
        // `cards` wins wherever it stands: seen second, it empties what `notifyCards` left, and
        // seen first, it makes a later `notifyCards` fall through to skip. This holds even for a
        // `cards` of null, which take_cards then refuses.
        if (k == "cards") {
          cards_state = ListState::not_array;
          cards.clear();
          notify_cards.clear();  // no longer read
          return Slot::cards;
        }
        if (k == "notifyCards" && cards_state == ListState::absent) {
          notify_state = ListState::not_array;
          notify_cards.clear();
          return Slot::notify_cards;
        }
        return Slot::skip;
      case Role::card:
        if (const auto* m = member_of(kCardTexts, k)) return keep(f, *m, Slot::text);
        if (const auto* m = member_of(kCardNumbers, k)) return keep(f, *m, Slot::number);
        if (k == "position") return keep(f, "position", Slot::position);
        if (k == "images") return keep(f, "images", Slot::images);
        return Slot::skip;
      case Role::position:
        if (const auto* m = member_of(kPositionNumbers, k)) return keep(f, *m, Slot::number);
        return Slot::skip;
      case Role::first_image:
        if (const auto* m = member_of(kImageTexts, k)) return keep(f, *m, Slot::text);
        return Slot::skip;
      default: return Slot::skip;
    }
  }
  Slot keep(Frame& f, std::string_view name, Slot s) {
    // The old value goes before the new one is known. With `id` given as a text and then again as
    // 5, the card ends with no id and read_notify_card refuses it.
    f.object->erase(bj::string_view(name.data(), name.size()));
    target = f.object;
    member = name;
    return s;
  }
  void put(json::value v) { (*target)[bj::string_view(member.data(), member.size())] = std::move(v); }

  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    if (slot == Slot::text) pending.append(s);
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    if (slot == Slot::text) {
      // The last piece comes here, earlier ones wait in `pending`. It is reset after the move so
      // the next text does not begin with leftovers.
      pending.append(s);
      put(json::value(std::move(pending)));
      pending = json::string();
    } else {
      element_not_object();
    }
    value_done();
    return true;
  }
  template <typename T>
  void number(T v) {
    // A number where a text is wanted is dropped, as on_string drops a text where a number is
    // wanted; neither is converted.
    if (slot == Slot::number) put(json::value(v));
    else element_not_object();
    value_done();
  }
  bool on_int64(std::int64_t v, sv_t, ec_t&) {
    number(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, sv_t, ec_t&) {
    number(v);
    return true;
  }
  bool on_double(double v, sv_t, ec_t& ec) {
    // A number beyond the double range has no JSON spelling: refused, as
    // the document parser refuses it.
    if (!std::isfinite(v)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    number(v);
    return true;
  }
  bool on_bool(bool, ec_t&) {
    element_not_object();
    value_done();
    return true;
  }
  bool on_null(ec_t&) {
    element_not_object();
    value_done();
    return true;
  }
};

}  // namespace

// Parser, byte count and outcome of one answer. A non-empty `error` is the refused state, which
// feed and finish look at first; `done` means a complete document has been read.
struct NoteListReader::Impl {
  explicit Impl(std::size_t cap) : parser(reader_options()), max_answer(cap) {}
  bj::basic_parser<Handler> parser;
  std::size_t max_answer;
  std::size_t read = 0;
  bool done = false;
  std::string error;

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool fail(const bj::error_code& ec) { return fail(ec.message()); }
};

NoteListReader::NoteListReader(std::size_t max_answer) : impl_(std::make_unique<Impl>(max_answer)) {}
NoteListReader::~NoteListReader() = default;

const std::string& NoteListReader::error() const { return impl_->error; }

bool NoteListReader::feed(std::string_view bytes) {
  Impl& m = *impl_;
  if (!m.error.empty()) return false;
  // `read` stays at or below the cap, so the subtraction cannot wrap. With a cap of 100 and 90
  // read, a piece of 10 passes and one of 11 is refused before the parser sees it.
  if (bytes.size() > m.max_answer - m.read)
    return m.fail("answer larger than " + std::to_string(m.max_answer) + " bytes");
  m.read += bytes.size();
  if (m.done) return json_white_space(bytes) || m.fail(bj::error_code(bj::error::extra_data));
  bj::error_code ec;
  // The true says that more may come, so a document cut off at the end of a piece is no error yet.
  // `used` can fall short of the piece when the document ends inside it; the remainder may be
  // white space and nothing else.
  const std::size_t used = m.parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) return m.fail(ec);
  if (m.parser.done()) {
    m.done = true;
    if (!json_white_space(bytes.substr(used))) return m.fail(bj::error_code(bj::error::extra_data));
  }
  return true;
}

bool NoteListReader::finish() {
  Impl& m = *impl_;
  if (!m.error.empty()) return false;
  if (!m.done) {
    bj::error_code ec;
    // An empty last write with no more to come makes the parser settle: an unfinished object is an
    // error, while a bare number, whose end no byte marks, is completed. An answer without any
    // bytes fails here too.
    m.parser.write_some(false, nullptr, 0, ec);
    if (ec) return m.fail(ec);
    m.done = true;
  }
  return true;
}

std::vector<json::value> NoteListReader::take_cards() {
  Handler& h = impl_->parser.handler();
  if (h.root_object) {
    // An empty array is a valid answer and gives an empty vector; a root that is no object ends in
    // the throw.
    if (h.cards_state == ListState::array) return std::move(h.cards);
    if (h.cards_state == ListState::absent && h.notify_state == ListState::array) return std::move(h.notify_cards);
  }
  throw Error(std::string(kNoteAnswerInvalid));
}

ListedNotes read_listed_cards(std::vector<json::value> cards) {
  ListedNotes out;
  out.notes.reserve(cards.size());
  for (json::value& card : cards) {
    if (auto note = read_notify_card(card)) out.notes.push_back(std::move(*note));
    else out.unreadable = true;
    // read_notify_card copies out of the card, so until this line its picture text can exist
    // twice; dropping it here limits that to one card at a time.
    card = nullptr;
  }
  return out;
}

json::array notes_to_json(std::vector<WorkshareNote> notes) {
  json::array out;
  out.reserve(notes.size());
  for (WorkshareNote& note : notes) {
    out.emplace_back(note_to_json(note));
    // note_to_json has copied the texts; resetting the note keeps at most one picture doubled
    // while the array grows.
    note = WorkshareNote{};
  }
  return out;
}

}  // namespace vq::canvas
