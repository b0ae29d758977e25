/*
 * Connects the page's render commands to the code that does the work. A handler takes its
 * arguments from the call and checks them before it touches the database or a file, so a refused
 * call leaves both as they were. Row work goes through `account.rows`, which confines it to the
 * calling account, while file reads and picture decoding run as blocking jobs that the coroutine
 * awaits. Commands that hand out a node's files first ask the database whether the node is the
 * account's, since the file names do not tell. Deletes take the rows first and the files after.
 */
#include "rendering/commands.hpp"

#include <algorithm>
#include <cmath>

#include "app/db.hpp"
#include "app/pictures.hpp"
#include "runtime/decode_memory.hpp"
#include "rendering/analysis_images.hpp"
#include "rendering/critic_captures.hpp"
#include "rendering/generate.hpp"
#include "rendering/history.hpp"
#include "rendering/images.hpp"
#include "rendering/sessions.hpp"
#include "rendering/sources.hpp"
#include "rendering/store.hpp"
#include "rendering/templates.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::rendering {

namespace {

// A stored picture as the page gets it: the core's still, at most as large as
// a full view draws it.
awaitable<json::value> page_still(Call& c, std::string bytes) {
  // `bytes` is a by-value parameter, so it lives in this coroutine's frame across the suspension;
  // callers move their buffer in.
  auto still = co_await stored_still(pictures::picture_service(c.app()), std::move(bytes));
  co_return json::value(image::still_data_url(still));
}

// A limit that is too large is lowered without an error, and a missing one becomes `fallback`,
// which is not itself held to `max`. With a max of 200, a request for 500 gives 200, one for 50
// stays 50 and one for 0 stays 0.
std::uint32_t held_limit(const std::optional<std::uint32_t>& given, std::uint32_t fallback, std::uint32_t max) {
  return given ? std::min(*given, max) : fallback;
}

// A node's files are read only for the account whose node it is.
awaitable<void> require_own_node(StudioDb& db, const AccountHandle& account, const std::string& id) {
  // The lambda refers to the caller's `id`, which stays alive because the calling handler is
  // suspended until this check ends.
  auto owns = [&](AccountRows& rows) { return owns_render_item(rows, id); };
  const bool owned = co_await account.rows(db, owns);
  // One text covers every way the check comes out false, so the answer does not tell a foreign
  // node from an unknown id.
  if (!owned) throw Error(kHistoryNotFound);
}

// Deletes rows under the database lock, then the files of the deleted nodes
// once the lock is released, in one blocking task.
template <typename DeleteRows>
awaitable<void> delete_rows_then_files(StudioDb& db, const AccountHandle& account, DeleteRows& delete_rows) {
  // Should this throw, rows and files are both still there. Resolved after the delete, the same
  // failure would leave files on disk that no row names.
  auto dirs = resolve_render_item_dirs();  // before any row is touched
  // The job may hold references to this frame because the coroutine stays suspended until the job
  // ends. The account key is copied in as the job's own.
  auto job = [&, owner = account.key()] {
    std::vector<std::string> ids = db.with_lock([&](Connection& c) {
      // A blocking job cannot await `account.rows`, so it builds the account's view of the rows
      // itself, on the connection it has locked.
      AccountRows rows(c, owner);
      return delete_rows(rows);
    });
    // Not reached when `delete_rows` throws, and given only the ids it returned, so a node whose
    // row stayed keeps its files.
    remove_render_item_files(ids, dirs.first, dirs.second);
  };
  co_await run_blocking(job);
}

// The handlers here and in the other groups capture nothing and take what they need from `c`: a
// coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so they
// could be gone after a suspension.
void register_history_commands(CommandTable& t) {
  t.async("rendering_history", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    // Only an absent session falls back; an empty text is kept and goes to the id check.
    auto session = c.opt_text("sessionId").value_or(kLegacySession);
    auto given = c.opt_uint32("limit");
    // The fallback passes through the same check, so kLegacySession itself has to satisfy the id
    // rule.
    validate_render_id(session);
    auto limit = held_limit(given, kDefaultHistoryLimit, kMaxHistoryLimit);
    auto items = co_await account.rows(*db, [&](AccountRows& rows) { return list_render_history(rows, session, limit); });
    json::array out;
    for (const auto& item : items) out.push_back(item.to_json());
    co_return out;
  });

  t.async("rendering_rename", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    auto raw_prompt = c.text("prompt");
    validate_render_id(id);
    // Cleaned after the id check, so a call with both a bad id and a bad prompt reports the id.
    auto prompt = clean_render_prompt(raw_prompt);
    auto now = time::now_utc_text();
    co_await account.rows(*db, [&](AccountRows& rows) { rename_render_item(rows, id, prompt, now); });
    co_return nullptr;
  });

  t.async("rendering_delete", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    // The files go only with the account's own row.
    auto delete_rows = [&](AccountRows& rows) {
      return delete_render_item_rows(rows, id) ? std::vector<std::string>{id} : std::vector<std::string>{};
    };
    // The helper takes a non-const reference, hence the named lambda; it lives in this frame until
    // the await is over.
    co_await delete_rows_then_files(*db, account, delete_rows);
    co_return nullptr;
  });

  t.async("rendering_update_position", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    double x = c.number("x");
    double y = c.number("y");
    validate_render_id(id);
    // One coordinate that is NaN or infinite refuses the whole move, and the row keeps both of its
    // former values.
    if (!std::isfinite(x) || !std::isfinite(y)) throw Error(kBadCoordinate);
    co_await account.rows(*db, [&](AccountRows& rows) { update_render_position(rows, id, x, y); });
    co_return nullptr;
  });

  t.async("rendering_update_parent", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    auto parent_id = c.opt_text("parentId");
    validate_render_id(id);
    // An absent parent skips the check and is passed on as nothing, which leaves the meaning of
    // "no parent" to `link_render_parent`.
    if (parent_id) validate_render_id(*parent_id);
    co_await account.rows(*db, [&](AccountRows& rows) { link_render_parent(rows, id, parent_id); });
    co_return nullptr;
  });
}

// Session ids go through `validate_render_id` like node ids, and the list length is held the same
// way as the history's.
void register_session_commands(CommandTable& t) {
  t.async("rendering_sessions", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto limit = held_limit(c.opt_uint32("limit"), kDefaultSessionLimit, kMaxSessionLimit);
    auto sessions = co_await account.rows(*db, [&](AccountRows& rows) { return list_render_sessions(rows, limit); });
    json::array out;
    for (const auto& s : sessions) out.push_back(s.to_json());
    co_return out;
  });

  t.async("rendering_session_create", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    RenderSession s{crypto::uuid_v4(), default_render_session_title(c.opt_text("title")), time::now_utc_text(), {}};
    // Copied instead of reading the clock again, so that a new session carries one and the same
    // text in both times.
    s.updated_at = s.created_at;
    co_await account.rows(*db, [&](AccountRows& rows) { insert_render_session(rows, s); });
    co_return s.to_json();
  });

  t.async("rendering_session_rename", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    auto raw_title = c.text("title");
    validate_render_id(id);
    // The same function as on creation, so a renamed session's title follows the same rule as a
    // new one's.
    auto title = default_render_session_title(raw_title);
    auto now = time::now_utc_text();
    co_await account.rows(*db, [&](AccountRows& rows) { rename_render_session(rows, id, title, now); });
    co_return nullptr;
  });

  t.async("rendering_session_delete", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    // The ids returned here decide which files go: deleting one session clears the files of every
    // node the row delete reports.
    auto delete_rows = [&](AccountRows& rows) { return delete_render_session_rows(rows, id); };
    co_await delete_rows_then_files(*db, account, delete_rows);
    co_return nullptr;
  });

  t.async("rendering_session_for_item", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    auto session = co_await account.rows(*db, [&](AccountRows& rows) { return find_render_item_session(rows, id); });
    // A node without a session found for this account is answered with null, not with an error.
    co_return session ? json::value(*session) : json::value(nullptr);
  });
}

// Everything but "upload" gets the capture title, so the caller has to refuse unknown origins
// first.
const char* default_source_title(const std::string& origin) {
  return origin == "upload" ? "업로드 이미지" : "CAD 캡처";
}

// A source becomes a node of the history like a render does, with its title stored in the prompt
// field and no parent.
void register_source_commands(CommandTable& t) {
  t.async("rendering_source_create", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto title_arg = c.opt_text("title");
    auto image = c.text("image");
    auto origin = c.text("origin");
    auto session_arg = c.opt_text("sessionId");
    auto view_arg = c.opt_any("viewState");

    if (origin != "upload" && origin != "capture") throw Error("지원하지 않는 소스 출처: " + origin);
    if (!image.starts_with("data:image/")) throw Error(kSourceNotDataUrl);
    auto session = session_arg.value_or(kLegacySession);
    validate_render_id(session);
    // Trimmed before it is cut, so leading blanks use up none of the limit. The cut counts Unicode
    // scalars, not bytes, and so does not split a Korean character.
    std::string title(text::cut_scalars(text::trim(title_arg.value_or(default_source_title(origin))),
                                        kMaxSourceTitleChars));
    // A title of blanks alone is present, so `value_or` keeps it, and only the trim makes it
    // empty. This second fallback catches that case.
    if (title.empty()) title = default_source_title(origin);
    auto id = crypto::uuid_v4();
    // For "data:image/png;base64,QUJD" the marker is found at 15 and the payload starts 7 further
    // on, at 22, giving "QUJD". Without a marker the whole text is handed on as the payload.
    // `image` itself stays whole because it is the answer's dataUrl.
    auto marker = image.find("base64,");
    auto payload = marker == std::string::npos ? image : image.substr(marker + 7);

    RenderSourceJob job;
    account.require_known();  // nobody's source is kept
    job.account = account;
    job.payload = std::move(payload);
    // Serialized before the blocking save, so a view state that is refused here leaves no file
    // behind.
    job.view_state = serialize_render_view_state(view_arg);
    job.images_dir = resolve_rendering_images_dir();
    // Both file names come from the node's id, and the picture's ends in .png whatever type the
    // data URL declares.
    job.image_path = job.images_dir / (id + ".png");
    job.view_path = job.images_dir / (id + ".view.json");
    auto& item = job.item;
    item.id = id;
    item.session_id = session;
    item.prompt = title;
    item.image_path = job.image_path.string();
    item.created_at = time::now_utc_text();
    item.origin = origin;

    json::object out;
    out["id"] = id;
    out["sessionId"] = session;
    out["prompt"] = title;
    out["style"] = nullptr;
    out["createdAt"] = item.created_at;
    out["parentId"] = nullptr;
    out["origin"] = origin;
    // The other answer fields are filled already, but `image` is moved into the answer only after
    // the save: if the save throws, the command ends with that error and no answer.
    co_await run_blocking([&] { save_render_source_image(*db, job); });
    out["dataUrl"] = std::move(image);
    co_return out;
  });

  // Files the user picked, read for the prompt: nobody's store.
  t.async("rendering_prompt_attachments_from_paths", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto paths = c.texts("filePaths");
    // The job only reads `paths`, so a second run would start from the same input. Refused files
    // come back as texts in the result instead of failing the whole call.
    auto read = [&] { return read_prompt_attachments(paths); };
    json::object result = co_await decode_blocking(read);
    co_return result;
  });
}

// The node commands here share one order: check the id, check the owner, then touch the files.
void register_image_commands(CommandTable& t) {
  t.async("rendering_image", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    // The id becomes part of a file name, so it has to pass the rule before a path is built from
    // it.
    validate_render_id(id);
    auto dir = resolve_rendering_images_dir();
    // A node's file names hold its id and no account, so only the database can say whose picture
    // this is.
    co_await require_own_node(*db, account, id);
    auto bytes = co_await run_blocking([&] { return read_render_image(dir, id); });
    auto still = co_await page_still(c, std::move(bytes));
    co_return still;
  });

  t.async("rendering_source_image", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    auto dir = resolve_rendering_images_dir();
    co_await require_own_node(*db, account, id);
    auto bytes = co_await run_blocking([&] { return read_render_source_image(dir, id); });
    // A node without a stored source picture is a normal case and answers null. Only a picture
    // that is there goes on to be made into a still.
    if (!bytes) co_return nullptr;
    auto still = co_await page_still(c, std::move(*bytes));
    co_return still;
  });

  t.async("rendering_view_state", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    auto dir = resolve_rendering_images_dir();
    co_await require_own_node(*db, account, id);
    auto state = co_await run_blocking([&] { return read_render_view_state(dir, id); });
    co_return state ? std::move(*state) : json::value(nullptr);
  });

  t.async("rendering_thumbnail", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    co_await require_own_node(*db, account, id);
    auto build = [&] { return build_render_thumbnail(id); };
    // Goes through `decode_blocking` rather than `run_blocking` because making a thumbnail decodes
    // a picture, while the view state above is a plain file read.
    auto thumbnail = co_await decode_blocking(build);
    co_return thumbnail;
  });

  // The drawing's view in the CAD program on this machine.
  t.async("rendering_restore_view", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<cad::CadBridge>("cad");
    auto platform = c.text("platform");
    // A null view state is a value of the wrong kind, not a missing argument.
    if (!c.args().contains("viewState")) throw Error(c.missing_key_text("viewState"));
    // The key is known to be present here, so a missing value can only stand for one that
    // `opt_any` does not hand out. It is passed on as JSON null for `restore_render_view` to
    // judge.
    auto view_state = c.opt_any("viewState").value_or(nullptr);
    auto client_id = c.opt_text("clientId");
    co_await restore_render_view(bridge, platform, client_id, std::move(view_state));
    co_return nullptr;
  });
}

// Templates live in rows alone: the thumbnail is kept as a data URL inside the record, so deleting
// one needs no file step.
void register_template_commands(CommandTable& t) {
  t.async("prompt_templates_list", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto limit = held_limit(c.opt_uint32("limit"), kDefaultTemplateLimit, kMaxTemplateLimit);
    auto list = co_await account.rows(*db, [&](AccountRows& rows) { return list_prompt_templates(rows, limit); });
    json::array out;
    for (const auto& item : list) out.push_back(item.to_json());
    co_return out;
  });

  t.async("prompt_template_save", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id_arg = c.opt_text("id");
    auto name = c.text("name");
    auto prompt = c.text("prompt");
    auto description = c.opt_text("description");
    auto tags = c.opt_texts("tags");
    auto thumbnail_arg = c.opt_text("thumbnailDataUrl");

    // The text fields are checked first and an unknown account is refused next, so neither case
    // costs a thumbnail decode.
    auto fields = check_template_fields(name, prompt, description, tags);
    account.require_known();
    std::optional<std::string> thumbnail;
    // A thumbnail of blanks counts as none, and the record is then saved without one.
    if (thumbnail_arg && !text::trim(*thumbnail_arg).empty()) {
      auto encode = [&] { return encode_template_thumbnail(*thumbnail_arg); };
      thumbnail = co_await decode_blocking(encode);
    }
    if (id_arg) validate_render_id(*id_arg);

    PromptTemplate record;
    // A given id is kept, so the upsert can meet a template that exists; without one a fresh UUID
    // makes a new template.
    record.id = id_arg ? *id_arg : crypto::uuid_v4();
    record.name = std::move(fields.name);
    record.prompt = std::move(fields.prompt);
    record.description = std::move(fields.description);
    record.tags = std::move(fields.tags);
    record.thumbnail_url = std::move(thumbnail);
    record.created_at = time::now_utc_text();
    record.updated_at = record.created_at;
    co_await account.rows(*db, [&](AccountRows& rows) { upsert_prompt_template(rows, record); });
    co_return record.to_json();
  });

  t.async("prompt_template_use", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    co_await account.rows(*db, [&](AccountRows& rows) { use_prompt_template(rows, id); });
    co_return nullptr;
  });

  t.async("prompt_template_delete", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    const auto& account = c.account();
    auto id = c.text("id");
    validate_render_id(id);
    co_await account.rows(*db, [&](AccountRows& rows) { delete_prompt_template(rows, id); });
    co_return nullptr;
  });
}

// These commands use no database. Ownership lies in the file name, which is why an unknown account
// is refused before a name is built.
void register_critic_capture_commands(CommandTable& t) {
  t.async("critic_capture_write", [](Call& c) -> awaitable<json::value> {
    const auto& account = c.account();
    auto id = c.text("id");
    auto image = c.text("image");
    validate_critic_capture_id(id);
    // `decode_critic_capture` makes the same check again; made here, it refuses the call before a
    // blocking job is started.
    if (!image.starts_with("data:image/")) throw Error(kCaptureNotDataUrl);
    account.require_known();
    // Decoding comes before the store path, as the refusals do.
    co_await run_blocking([&] {
      auto bytes = decode_critic_capture(image);
      image.clear();
      write_critic_capture_file(account, id, resolve_critic_captures_dir(), bytes);
    });
    co_return nullptr;
  });

  t.async("critic_capture_read", [](Call& c) -> awaitable<json::value> {
    const auto& account = c.account();
    auto id = c.text("id");
    validate_critic_capture_id(id);
    account.require_known();
    auto dir = resolve_critic_captures_dir();
    // Nothing means that the account has no capture of this id, and the page gets null for it.
    auto url = co_await run_blocking([&] { return read_critic_capture(dir, account, id); });
    co_return url ? json::value(*url) : json::value(nullptr);
  });

  t.async("critic_capture_prune", [](Call& c) -> awaitable<json::value> {
    const auto& account = c.account();
    auto keep = c.texts("keep");
    account.require_known();
    auto dir = resolve_critic_captures_dir();
    // The ids in `keep` are only compared with those found in the folder, so one that matches no
    // file has no effect and is not an error.
    auto deleted = co_await run_blocking([&] { return prune_critic_captures(account, keep, dir); });
    co_return deleted;
  });
}

}  // namespace

// The generation and capture commands are registered by generate.cpp through the same table, so
// this one call brings in every group.
void register_rendering_commands(CommandTable& t) {
  register_history_commands(t);
  register_session_commands(t);
  register_source_commands(t);
  register_render_generation_commands(t);
  register_image_commands(t);
  register_template_commands(t);
  register_critic_capture_commands(t);
}

}  // namespace vq::rendering
