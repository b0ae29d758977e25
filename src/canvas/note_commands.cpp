/*
 * Serves the canvas commands that list, save and delete shared notes. Arguments are read and
 * checked first, then a workshare token is taken and the notify-cards endpoints are called; a
 * delete without a project touches the local table instead and needs no token. Listing streams the
 * answer through a reader, then decodes, hydrates and serializes the cards in turn. List and save
 * both finish by handing the pictures in their JSON to the picture service, so the page gets
 * references rather than picture data.
 */
#include "app/pictures.hpp"
#include "canvas/note_commands.hpp"

#include <cmath>

#include "api/send_mode.hpp"
#include "app/db.hpp"
#include "canvas/canvas_color.hpp"
#include "canvas/local_rows.hpp"
#include "canvas/note_list.hpp"
#include "canvas/notes.hpp"
#include "util/text.hpp"
#include "workshare/frame.hpp"

namespace vq::canvas {

namespace {

using workshare::ExpectedAccount;
using workshare::Services;
using workshare::WorkshareCall;
using workshare::workshare_token;

constexpr std::chrono::seconds kNoteTimeout{20};

std::string cards_path(const std::string& project_id) {
  return workshare::workshare_path("/send-mode/projects/{}/notify-cards", {project_id});
}
std::string card_path(const std::string& project_id, const std::string& id) {
  return workshare::workshare_path("/send-mode/projects/{}/notify-cards/{}", {project_id, id});
}

// Sends a call with a token already taken.
awaitable<json::value> send_with(const Services& s, WorkshareCall call, std::string token) {
  // The token goes in last, just before sending, so callers can build the whole call without it.
  // delete_note asks for the null form, since its answer may have no body.
  call.call.auth(std::move(token));
  if (call.empty_is_null) co_return co_await api::api_json_or_null(*s.api, std::move(call.call));
  co_return co_await api::api_json(*s.api, std::move(call.call));
}

// The list answer goes through a reader as it arrives: a board's pictures
// may pass the default answer cap, and the answer is never held whole.
awaitable<std::vector<json::value>> read_card_list(const Services& s, std::string project_id, std::string token) {
  // Shared ownership: the stream callback holds its own reference and moves away with the call,
  // while this coroutine still needs the reader for its error and cards afterwards.
  auto reader = std::make_shared<NoteListReader>();
  WorkshareCall call("GET", cards_path(project_id), "공유 메모 조회", kNoteTimeout);
  call.with_detail().call.auth(std::move(token)).stream(
      [reader](std::string_view piece) { return reader->feed(piece); }, kNoteListMaxAnswer);
  try {
    co_await api::api_send(*s.api, std::move(call.call));
  } catch (const api::StatusError&) {
    // A status failure passes through unchanged, even if the reader also recorded an error; the
    // handler below would otherwise drop it.
    throw;
  } catch (const Error&) {
    // A transfer the reader stopped fails with the reader's cause.
    if (reader->error().empty()) throw;
  }
  // Reached after a complete transfer and after one the reader stopped. finish() must succeed
  // before the cards are taken, so a truncated or malformed list ends in an error, not in a
  // shorter list.
  if (!reader->finish()) throw Error(std::string(api::kParseFailurePrefix) + reader->error());
  co_return reader->take_cards();
}

awaitable<json::value> list_notes(Call& c) {
  Services s(c);
  auto& pictures = pictures::picture_service(c.app());
  const auto& picture_account = s.account.account();
  auto project_id = c.text("projectId");
  auto known_ids = c.opt_texts("knownImageArtifactIds");
  api::validate_project_id(project_id);
  const KnownImageIds known = read_known_image_ids(known_ids);
  auto token = co_await workshare_token(s);
  // The token is copied here because the picture fetch further down uses it again.
  auto cards = co_await read_card_list(s, std::move(project_id), token);

  // Inline pictures are decoded for their check: blocking work.
  auto read = [cards = std::move(cards)]() mutable { return read_listed_cards(std::move(cards)); };
  ListedNotes listed = co_await run_blocking(read);
  // The pictures of the readable cards are fetched even when the list then
  // fails, as each card is read and hydrated on its own.
  auto notes = co_await hydrate_note_images(std::move(listed.notes), known, *s.api, std::move(token));
  // One unreadable card fails the whole list; the readable notes are not returned alone.
  if (listed.unreadable) throw Error(std::string(kNoteAnswerInvalid));
  auto write = [notes = std::move(notes)]() mutable { return notes_to_json(std::move(notes)); };
  json::array out = co_await run_blocking(write);
  // A member's picture reaches the page only as the core's reference.
  std::vector<json::value*> values;
  // Collects pointers into out, so out must not grow, shrink or move until to_refs has finished
  // with them.
  for (auto& note : out)
    if (auto* o = note.if_object())
      if (auto* picture = o->if_contains("imageDataUrl")) values.push_back(picture);
  co_await pictures.to_refs(picture_account, std::move(values));
  co_return out;
}

// Creates a note when no id is given and updates it otherwise. Input checks come before the token,
// except the one for changedFields, which only an update needs and which still precedes the
// request.
awaitable<json::value> save_note(Call& c) {
  Services s(c);
  auto& pictures = pictures::picture_service(c.app());
  const auto& picture_account = s.account.account();
  auto id = c.opt_text("id");
  auto project_id = c.text("projectId");
  auto body = c.text("body");
  const double x = c.number("x");
  const double y = c.number("y");
  auto width = c.opt_number("width");
  auto height = c.opt_number("height");
  auto color = c.opt_text("color");
  auto image_data_url = c.opt_text("imageDataUrl");
  const bool image_clear = c.opt_boolean("imageClear").value_or(false);
  auto changed_fields = c.opt_names("changedFields", kNoteChangedFields);
  ExpectedAccount account{c.opt_text("expectedAuthUserId"), c.opt_text("expectedAuthEmail")};

  api::validate_project_id(project_id);
  if (id) api::validate_project_id(*id);
  // Rejects NaN and infinities, which JSON numbers cannot express.
  if (!std::isfinite(x) || !std::isfinite(y)) throw Error(std::string(kNoteBadPosition));
  PreparedNote note;
  note.x = x;
  note.y = y;
  note.size = normalize_note_size(width, height);
  note.color = color.value_or(std::string(kNoteDefaultColor));
  if (!is_canvas_color(note.color)) throw Error(std::string(kNoteBadColor));
  std::optional<std::string> checked;
  // Clearing wins over a new picture: with imageClear true and imageDataUrl given, nothing is
  // loaded, checked stays empty and the change below becomes clear.
  if (!image_clear && image_data_url) checked = co_await load_note_image_off_runtime(std::move(image_data_url));
  // A body over the limit is shortened, not refused, and the cut falls between whole characters.
  note.body = std::string(text::cut_scalars(body, kNoteBodyMax));
  if (image_clear) {
    note.image = NoteImageChange::clear;
  } else if (checked) {
    note.image = NoteImageChange::set;
    // Copied, not moved, as checked is used again to fill in the answer.
    note.image_data_url = checked;
  }

  auto token = co_await workshare_token(s, account);
  json::value answer;
  if (!id) {
    answer = co_await send_with(s,
                                WorkshareCall("POST", cards_path(project_id), "공유 메모 작성", kNoteTimeout)
                                    .with_detail()
                                    .body(build_notify_card_create_body(note)),
                                std::move(token));
  } else {
    if (!changed_fields) throw Error(std::string(kNoteChangedFieldsNeeded));
    auto update = build_notify_card_body(note, *changed_fields);
    answer = co_await send_with(s,
                                WorkshareCall("PATCH", card_path(project_id, *id), "공유 메모 저장", kNoteTimeout)
                                    .with_detail()
                                    .body(std::move(update)),
                                std::move(token));
  }
  auto saved = read_notify_card(answer);
  if (!saved) throw Error(std::string(kNoteAnswerInvalid));
  // The returned note shows the picture change just requested, whatever picture the answer
  // carries: none after a clear, the checked one after a set. With neither, the answer's picture
  // stays.
  if (image_clear) saved->image_data_url.reset();
  else if (checked) saved->image_data_url = std::move(checked);
  json::value out = note_to_json(*saved);
  // The card as the back end keeps it may carry another member's picture.
  std::vector<json::value*> values;
  if (auto* picture = out.as_object().if_contains("imageDataUrl")) values.push_back(picture);
  co_await pictures.to_refs(picture_account, std::move(values));
  co_return out;
}

// Without a project id only the local row is removed and the server is not contacted; with one,
// only the server's card is deleted. The note id is validated on both paths.
awaitable<json::value> delete_note(Call& c) {
  Services s(c);
  auto id = c.text("id");
  auto project_id = c.opt_text("projectId");
  ExpectedAccount account{c.opt_text("expectedAuthUserId"), c.opt_text("expectedAuthEmail")};
  api::validate_project_id(id);
  if (!project_id) {
    auto db = c.state<StudioDb>("db");
    co_await delete_local_row(*db, LocalTable::notes, std::move(id));
    co_return nullptr;
  }
  api::validate_project_id(*project_id);
  auto token = co_await workshare_token(s, account);
  // A 2xx without a body: the note is gone all the same.
  co_await send_with(
      s, WorkshareCall("DELETE", card_path(*project_id, id), "공유 메모 삭제", kNoteTimeout).with_detail().null_when_empty(),
      std::move(token));
  co_return nullptr;
}

}  // namespace

// The names are what callers use to reach the handlers, so renaming one here breaks its callers.
void register_note_commands(CommandTable& t) {
  t.async("workshare_notes_list", list_notes);
  t.async("workshare_note_save", save_note);
  t.async("workshare_note_delete", delete_note);
}

}  // namespace vq::canvas
