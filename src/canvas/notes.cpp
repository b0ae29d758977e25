/*
 * Translates shared notes between JSON and the program's own records. A PreparedNote is written
 * either as the full body of a new card or as a body of just the changed fields; both go through
 * the same put helpers and so get equal rounding and limits. In the other direction a card object
 * is read into a WorkshareNote, with defaults for missing members and inline pictures checked by
 * note_image_or_none, and note_to_json then writes that note under the screen's member names. The
 * functions share no state and work on their arguments.
 */
#include "canvas/notes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "canvas/canvas_color.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::canvas {

namespace {

using json::array;
using json::object;
using json::value;

// Rounded half away from zero, then limited: a JSON integer of a card body.
std::int64_t card_integer(double v, double lo, double hi) {
  // 2.5 becomes 3 and -2.5 becomes -3; infinities end at the bounds. The value must not be NaN,
  // which clamp hands on unchanged and the cast cannot represent.
  return static_cast<std::int64_t>(std::clamp(std::round(v), lo, hi));
}

void put_position(object& o, const PreparedNote& n) {
  o["position"] = object{{"x", card_integer(n.x, -1'000'000, 1'000'000)}, {"y", card_integer(n.y, -1'000'000, 1'000'000)}};
}
// These limits are wider than those of normalize_note_size, so a size that came through it is
// changed here by rounding alone: 200.5 becomes 201.
void put_size(object& o, const PreparedNote& n) {
  o["widthPx"] = card_integer(n.size.width, 80, 2000);
  o["heightPx"] = card_integer(n.size.height, 80, 2000);
}
void put_image(object& o, const PreparedNote& n) {
  switch (n.image) {
    // Neither member is written, so the body says nothing about the picture.
    case NoteImageChange::none: break;
    case NoteImageChange::set: o["imageDataUrl"] = n.image_data_url ? value(*n.image_data_url) : value(nullptr); break;
    case NoteImageChange::clear:
      // Both members are emptied, because read_notify_card falls back on the first of `images`
      // when `imageDataUrl` gives no picture.
      o["imageDataUrl"] = nullptr;
      o["images"] = array{};
      break;
  }
}

// Blank counts as absent, unlike in text_of, which keeps an empty or padded string as it is.
std::optional<std::string> trimmed_text(const value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = text::trim(json::view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> text_of(const value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(json::view(v->get_string()));
}

value optional_text(const std::optional<std::string>& s) { return s ? value(*s) : value(nullptr); }

}  // namespace

NoteSize normalize_note_size(std::optional<double> width, std::optional<double> height) {
  const double w = width.value_or(kNoteDefaultWidth);
  const double h = height.value_or(kNoteDefaultHeight);
  // Tested before the limits are applied: clamp would turn an infinity into a bound and let NaN
  // through. A finite 100 by 2000 becomes 160 by 1280.
  if (!std::isfinite(w) || !std::isfinite(h)) throw Error(std::string(kNoteBadSize));
  return {std::clamp(w, 160.0, 1600.0), std::clamp(h, 112.0, 1280.0)};
}

json::object build_notify_card_create_body(const PreparedNote& note) {
  object o;
  put_position(o, note);
  put_size(o, note);
  o["text"] = note.body;
  o["color"] = note.color;
  put_image(o, note);
  return o;
}

json::object build_notify_card_body(const PreparedNote& note, const std::vector<std::string>& changed_fields) {
  if (changed_fields.empty()) throw Error(std::string(kNoteNoChangedFields));
  object o;
  std::vector<std::string_view> written;
  for (const std::string& field : changed_fields) {
    // A repeated name is passed over. The views in `written` point into `changed_fields`, which
    // stays unchanged meanwhile.
    if (std::find(written.begin(), written.end(), field) != written.end()) continue;
    written.push_back(field);
    if (field == "body") {
      o["text"] = note.body;
    } else if (field == "position") {
      put_position(o, note);
    } else if (field == "size") {
      put_size(o, note);
    } else if (field == "color") {
      o["color"] = note.color;
    } else if (field == "image") {
      // Naming the image without a change would add no member, because put_image writes nothing
      // for none.
      if (note.image == NoteImageChange::none) throw Error(std::string(kNoteNoImageChange));
      put_image(o, note);
    } else {
      throw Error("unknown note field `" + field + "`");
    }
  }
  return o;
}

std::optional<WorkshareNote> read_notify_card(const json::value& card) {
  if (!card.is_object()) return std::nullopt;
  const object& o = card.get_object();
  auto id = text_of(json::find(o, "id"));
  auto project_id = text_of(json::find(o, "projectId"));
  // A note cannot do without these two; the members read below have a default or may stay absent.
  if (!id || !project_id) return std::nullopt;

  WorkshareNote n;
  n.id = std::move(*id);
  n.project_id = std::move(*project_id);
  n.body = text_of(json::find(o, "text")).value_or("");
  if (auto* pos = json::find(o, "position"); pos && pos->is_object()) {
    n.pos_x = json::get_number(pos->get_object(), "x").value_or(0);
    n.pos_y = json::get_number(pos->get_object(), "y").value_or(0);
  }
  n.width = json::get_number(o, "widthPx").value_or(kNoteDefaultWidth);
  n.height = json::get_number(o, "heightPx").value_or(kNoteDefaultHeight);
  auto color = text_of(json::find(o, "color"));
  n.color = color && is_canvas_color(*color) ? *color : std::string(kNoteDefaultColor);

  // Points into `card`, and stays null unless `images` is an array whose front element is an
  // object.
  const object* first_image = nullptr;
  if (auto* images = json::find(o, "images"); images && images->is_array() && !images->get_array().empty()) {
    const value& first = images->get_array().front();
    if (first.is_object()) first_image = &first.get_object();
  }
  // A picture that fails its check counts as missing, so a GIF in `imageDataUrl` leads on to the
  // `dataUrl` of the first image.
  n.image_data_url = note_image_or_none(text_of(json::find(o, "imageDataUrl")));
  if (!n.image_data_url && first_image) n.image_data_url = note_image_or_none(text_of(json::find(*first_image, "dataUrl")));
  // Kept even beside an inline picture; hydrate_worker downloads by this id when no inline text
  // gave a picture and the screen does not hold it already.
  if (first_image) n.image_artifact_id = trimmed_text(json::find(*first_image, "artifactId"));
  n.author = trimmed_text(json::find(o, "author"));
  // Without a text here the time of reading stands in, so two reads of the same card can differ.
  n.updated_at = text_of(json::find(o, "updatedAt")).value_or(time::now_utc_text());
  n.image_load_failed = false;
  return n;
}

// Absent optionals are written as null, so the object has the same 13 members for any note.
json::object note_to_json(const WorkshareNote& n) {
  return object{{"id", n.id},
                {"projectId", n.project_id},
                {"body", n.body},
                {"posX", n.pos_x},
                {"posY", n.pos_y},
                {"width", n.width},
                {"height", n.height},
                {"color", n.color},
                {"imageDataUrl", optional_text(n.image_data_url)},
                {"imageArtifactId", optional_text(n.image_artifact_id)},
                {"imageLoadFailed", n.image_load_failed},
                {"author", optional_text(n.author)},
                {"updatedAt", n.updated_at}};
}

}  // namespace vq::canvas
