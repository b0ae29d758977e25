/*
 * Turns a prompt and a source picture into a stored render, and fetches captures of the view from
 * the CAD program. A generate call is checked and its images are prepared as a RenderPlan before a
 * token is fetched or the service asked. Reference pictures may then rewrite the prompt, a
 * selection may refine it, and `compose_render_prompt` adds the fixed instructions for the chosen
 * mode. The answer is stored by `store_render`, files first and the history row last, and the page
 * gets a still of it. A capture is only checked and handed to the page, not stored.
 */
#include "rendering/generate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "api/rendering.hpp"
#include "app/db.hpp"
#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "app/pictures.hpp"
#include "runtime/decode_memory.hpp"
#include "rendering/analysis_images.hpp"
#include "rendering/images.hpp"
#include "rendering/sources.hpp"
#include "rendering/store.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::rendering {

namespace {

namespace stdfs = std::filesystem;

// ---- the instruction texts of the final prompt -------------------------------

constexpr std::string_view kMaskUse =
    "Use the transparent edit mask as the selected edit region. Modify only the prompted target or requested placement inside that masked region. Preserve unrelated content, camera, perspective, lighting, materials, CAD/SketchUp linework, object positions, and architectural identity outside the requested edit. ";
// Pieces are joined with nothing between them, so one that is followed by another sentence ends in
// its own space.
constexpr std::string_view kMaskNoDraw =
    "Do not draw, reproduce, fill, or mention any mask, brush, overlay, selection marker, gray patch, beige patch, brown blob, or dark blob. ";
// Closes the text in mask mode and so has no space at its end.
constexpr std::string_view kMaskReturn =
    "Return a complete edited full-frame image, not a cropped patch.";
// Not a sentence of its own: it follows " Use " and is completed by the next piece, which starts
// with the full stop.
constexpr std::string_view kGuideLocator =
    "the painted selection shown in the selection guide image as a coarse locator for the prompted target or placement";
constexpr std::string_view kGuideModifyOnly =
    ". Modify only the prompted target or requested placement. Preserve unrelated content even when it lies inside the painted locator. ";
constexpr std::string_view kGuideContext =
    "Use the entire source image as the current view context. Generate a complete edited image, not a cropped patch and not a pasted composite. Keep the camera, perspective, line continuity, scale, lighting, material logic, object positions, and architectural identity aligned with the full source view. ";
constexpr std::string_view kGuideCoordinate =
    "The selection guide image is a coordinate guide only. Its colored brush overlay, stroke, edge, fill, circle, and marker are not target image content and must never appear in the output. ";
// The selection's description and ". " are added behind this when the prompt is composed.
constexpr std::string_view kSelectionContext =
    "Selection context: ";
// The intent texts end without a space, because the composer puts " " after them in mask mode and
// " Use " in guide mode.
constexpr std::string_view kMaskIntentRemoval =
    "This is a targeted object-removal edit. Remove only the prompted or visually targeted object inside the mask and reconstruct the hidden background from the surrounding scene.";
constexpr std::string_view kMaskIntentAddition =
    "This is a targeted object-addition/insertion edit. Add only the requested object(s) at the masked placement, matching perspective, scale, occlusion, contact shadows, lighting, and materials.";
constexpr std::string_view kMaskPreserveAddition =
    "Preserve existing roads, floors, desks, walls, windows, mullions, metal frames, railings, CAD outlines, seams, and object positions that are not the requested inserted content. ";
constexpr std::string_view kMaskIntentRecolor =
    "This is a targeted recolor/material edit, not object removal. Preserve the selected object's shape, silhouette, linework, seams, edges, perspective, shadows, highlights, and occlusion while changing only the requested visible color, material, or finish.";
constexpr std::string_view kMaskIntentGeneral =
    "This is a targeted edit. Use the mask to localize the requested change while preserving unrelated scene content.";
constexpr std::string_view kGuideIntentRemoval =
    "This is a full-frame object-removal edit. Treat the painted selection as a coarse target hint, not permission to repaint every touched pixel. Identify the requested or visually targeted object from the prompt and source image, remove only that target, and reconstruct the hidden background from the full scene context.";
constexpr std::string_view kGuideIntentAddition =
    "This is a full-frame object-addition/insertion edit. Treat the painted selection as a coarse placement hint, not as visible paint and not as a region to repaint. Add only the requested new object(s) at the intended position indicated by the locator and integrate them into the existing scene with correct perspective, scale, occlusion, contact shadows, lighting, materials, and CAD/SketchUp linework.";
constexpr std::string_view kGuideIntentRecolor =
    "This is a full-frame targeted recolor/material edit, not object removal. Use the painted selection only to locate the prompted object or surface. Preserve that object's shape, silhouette, CAD/SketchUp linework, panel seams, mullions, edges, perspective, shadows, highlights, and occlusion. Change only the requested visible color/material/finish on the prompted target.";
constexpr std::string_view kGuideIntentGeneral =
    "This is a full-frame targeted edit. Use the painted selection as a coarse locator for the requested edit. Modify only the prompted target or placement while preserving unrelated content, scene structure, camera, perspective, lighting, materials, and CAD/SketchUp linework.";
constexpr std::string_view kGuideResultRemoval =
    "The result must look like the edited object was never there and must blend naturally with the surrounding desk, chair, floor, wall, and window geometry.";
constexpr std::string_view kGuideNoDrawAddition =
    "Do not draw, reproduce, fill, or mention any brush, circle, overlay, gray patch, beige patch, brown blob, dark blob, or selection marker. ";
constexpr std::string_view kGuidePreserveAddition =
    "Preserve existing roads, floors, desks, walls, windows, mullions, metal frames, railings, CAD outlines, seams, and object positions that are not the requested inserted content, even if they lie inside the painted locator. Do not replace, repaint, blur, or restyle the surrounding scene. If inserting crosswalks, pedestrians, vehicles, trees, furniture, signage, or lighting, match their scale and perspective to the source view and add natural contact shadows only where they touch the existing surface. ";
constexpr std::string_view kGuideResultAddition =
    "The result must look like the requested object(s) were physically present in the original scene, with believable placement, depth, scale, shadows, and occlusion while the rest of the view remains unchanged.";
// The one hint there is: the other intents leave that slot of GuideTexts empty.
constexpr std::string_view kRecolorHint =
    "If the prompt names both a source color and a target color, change only the prompted target area that matches the source color; do not tint the entire painted locator area. ";
constexpr std::string_view kGuideResultRecolor =
    "The result must look like the same selected object with only its requested color or material changed, while all original edges, seams, shadows, proportions, and surrounding geometry remain unchanged.";
constexpr std::string_view kGuideResultGeneral =
    "The result must blend naturally with the surrounding desk, chair, floor, wall, and window geometry.";
constexpr std::string_view kEditRestore =
    "Preserve or accurately restore any non-target structure touched by the edit, including table legs, metal supports, chair/table frames, railings, window mullions, cabinet edges, dark CAD outlines, seams, background objects, and structural lines. ";
// Used for recolouring in both modes. It forbids adding things, so it must not be paired with the
// addition intent.
constexpr std::string_view kNoNewStructure =
    "Do not remove, add, redraw, replace, relocate, simplify, or invent any panel, wall, cabinet, window, table, chair, partition, frame, grid line, seam, or solid block. ";
// Forbids any "new object" too, which is why additions have a text of their own without those
// words.
constexpr std::string_view kGeneralNoDraw =
    "Do not draw, reproduce, fill, or mention any brush, circle, overlay, gray patch, beige patch, brown blob, dark blob, selection marker, or new object. ";
// Guide mode's counterpart of kEditRestore, worded for the painted locator and used for removals
// and general edits.
constexpr std::string_view kLocatorRestore =
    "Preserve or accurately restore any non-target structure touched by the painted locator, including table legs, metal supports, chair/table frames, railings, window mullions, cabinet edges, dark CAD outlines, seams, background objects, and structural lines. Keep their original color, material, and line continuity; never turn them into white blank pieces. Do not introduce new partition panels, cabinets, walls, table extensions, or solid rectangular blocks unless they already continue directly behind the removed target. ";

// The per-intent pieces of the two modes.
struct MaskTexts {
  // Views of the constants above, which live as long as the program, so the struct can be returned
  // by value without dangling.
  std::string_view intent, preserve;
};
struct GuideTexts {
  std::string_view intent, hint, no_draw, preserve, result;
};

// `general` leaves the switch and takes the return at the end, as would a value outside the enum's
// names. Removal and general edits share the same preserve text.
MaskTexts mask_texts(EditIntent intent) {
  switch (intent) {
    case EditIntent::removal: return {kMaskIntentRemoval, kEditRestore};
    case EditIntent::addition_or_insertion: return {kMaskIntentAddition, kMaskPreserveAddition};
    case EditIntent::recolor_or_material: return {kMaskIntentRecolor, kNoNewStructure};
    case EditIntent::general: break;
  }
  return {kMaskIntentGeneral, kEditRestore};
}

// Works like `mask_texts`, with five pieces instead of two. An empty hint adds nothing when the
// pieces are joined.
GuideTexts guide_texts(EditIntent intent) {
  switch (intent) {
    case EditIntent::removal: return {kGuideIntentRemoval, "", kGeneralNoDraw, kLocatorRestore, kGuideResultRemoval};
    case EditIntent::addition_or_insertion:
      return {kGuideIntentAddition, "", kGuideNoDrawAddition, kGuidePreserveAddition, kGuideResultAddition};
    case EditIntent::recolor_or_material:
      return {kGuideIntentRecolor, kRecolorHint, kGeneralNoDraw, kNoNewStructure, kGuideResultRecolor};
    case EditIntent::general: break;
  }
  return {kGuideIntentGeneral, "", kGeneralNoDraw, kLocatorRestore, kGuideResultGeneral};
}

// ---- argument checks ---------------------------------------------------------------

constexpr std::size_t kMaxPromptChars = 4000;
// Counts the references that are left after blank entries have been dropped.
constexpr std::size_t kMaxReferenceImages = 4;
// Compared exactly, without trimming or folding case.
constexpr const char* kModels[] = {"gpt-image-2", "gemini-2.5-flash-image", "gemini-3.1-flash-image-preview"};
constexpr const char* kStrategyFailed = "참조이미지 렌더링 전략 수립 실패: ";

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Gives a view into its argument, which therefore has to outlive the result.
// "data:image/png;base64,QUJD" yields "QUJD"; a text without the marker is returned whole, so bare
// Base64 works as well.
std::string_view payload_of(std::string_view data_url) {
  auto at = data_url.find("base64,");
  return at == std::string_view::npos ? data_url : data_url.substr(at + 7);
}

// What step 1 hands on: the checked arguments and the prepared images.
struct RenderPlan {
  std::string prompt;  // trimmed
  std::string language;
  std::string aspect_ratio;
  // The source as the data URL the page sent. It goes to the render request at full size; only the
  // strategy request gets a smaller copy.
  std::string image;
  std::optional<std::string> model;
  std::optional<std::string> mask;
  // The count the page claims, which may differ from the number of references sent; step 3
  // reconciles the two.
  std::optional<std::uint32_t> announced_references;
  std::string session_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> origin;
  std::optional<std::string> view_state;
  std::vector<std::string> raw_references;

  // Prepared off the runtime.
  std::vector<std::string> references;
  EditIntent intent = EditIntent::general;
  // Set only when a mask was given. The steps that read it through `->` rely on the mode not being
  // plain.
  std::optional<SelectionGuide> selection;
  RenderMode mode = RenderMode::plain;
  // The decoded source, which ends up in the node's ".source.png" file.
  std::string source_bytes;
};

// Checks 11 to 14 and the early decode of the source, in that order.
void prepare_images(RenderPlan& p) {
  // Made again whole when a decode had to wait for memory.
  p.references.clear();
  for (const auto& entry : p.raw_references) {
    // Blank entries are dropped before the count, so four pictures and one blank pass the limit of
    // four.
    if (text::trim(entry).empty()) continue;
    p.references.push_back(decode_reference_image(entry, "참고"));
  }
  p.raw_references.clear();
  if (p.references.size() > kMaxReferenceImages) throw Error("참고 이미지는 최대 4장까지 가능합니다");
  // Judged by the user's own words, before any service rewrites the prompt.
  p.intent = classify_edit_intent(p.prompt);
  if (p.mask) p.selection = load_source_and_mask(p.image, *p.mask);
  // The mode leaves plain only with a selection at hand. The gpt-image-2 model is sent the mask
  // itself; the other models are sent a guide picture that shows the painted selection.
  if (p.selection) p.mode = is_gpt_image_2_model(p.model) ? RenderMode::edit_mask : RenderMode::selection_guide;
  // A source that cannot be stored fails here, before anything is paid for.
  std::string fault;
  auto bytes = base64::decode_checked(payload_of(p.image), &fault);
  if (!bytes) throw Error("소스 이미지 디코드 실패: " + fault);
  p.source_bytes = std::move(*bytes);
}

// ---- storing -------------------------------------------------------------------------

// Creates the file, refusing one that exists (or a link in its place). A
// failure once it exists (a full disk) removes it again, and the descriptor
// is closed on every path.
void write_new_file(const stdfs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(path.string() + ": " + std::strerror(errno));
  // Holds the first error. The calls that follow may change errno, and the message should name the
  // cause and not a later effect.
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so each round goes on from `done`. Of 10 bytes with
    // 6 taken, the next round offers the last 4. An empty input skips the loop and leaves an empty
    // file.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that came before any byte was taken is no failure; the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Asks for the bytes to reach the disk before the caller goes on to insert the row that names
  // this file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closing can be the first call to report a failed write, so its result counts, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return;
  ::unlink(path.c_str());
  throw Error(path.string() + ": " + std::strerror(err));
}

// An id is taken when any of its three files or its row exists. Checking only one of them could
// let a new render meet the leftovers of another.
bool item_exists(StudioDb& db, const stdfs::path& dir, const std::string& id) {
  for (const char* suffix : {".png", ".source.png", ".view.json"}) {
    std::error_code ec;
    // Looks at the entry itself without following it, so a link that points nowhere still counts
    // as present.
    if (stdfs::exists(stdfs::symlink_status(dir / (id + suffix), ec))) return true;
  }
  return db.with_lock([&](Connection& c) {
    // Asks by id alone, without the account: the file names are built from the id, so it has to be
    // unique across accounts.
    auto st = c.prepare("SELECT 1 FROM render_history WHERE id = ?1");
    st.bind(1, id);
    return st.step();
  });
}

}  // namespace

// Works in an order that leaves nothing half done: decode and check, find a free id, write the
// files, then insert the row. It may replace `job.item.id`, so the caller must read the id after
// this returns.
void store_render(StudioDb& db, StoreJob& job) {
  std::string fault;
  auto rendered = base64::decode_checked(job.rendered_payload, &fault);
  if (!rendered) throw Error("이미지 디코드 실패: " + fault);
  job.rendered_payload = {};
  // The page shows the picture and the history hands it out again: one past
  // the app's pixel bound, or one nobody can size, is never kept.
  switch (image::check_picture(*rendered)) {
    case image::PictureCheck::fits: break;
    case image::PictureCheck::unreadable: throw Error(std::string(image::kDataUrlUnsupported));
    case image::PictureCheck::too_large: throw Error(std::string(image::kPictureTooLarge));
  }
  fs::ensure_app_folder(job.images_dir);
  while (item_exists(db, job.images_dir, job.item.id)) job.item.id = crypto::uuid_v4();
  // Built only now because the loop above may have changed the id.
  const auto image_path = job.images_dir / (job.item.id + ".png");
  job.item.image_path = image_path.string();

  // Lists only files this call has created, so the cleanup cannot touch one that was there before.
  // A file that fails midway is removed by `write_new_file` and does not get onto the list.
  std::vector<stdfs::path> written;
  try {
    write_new_file(image_path, *rendered);
    written.push_back(image_path);
    const auto source_path = job.images_dir / (job.item.id + ".source.png");
    write_new_file(source_path, job.source_bytes);
    written.push_back(source_path);
    if (job.view_state) {
      const auto view_path = job.images_dir / (job.item.id + ".view.json");
      write_new_file(view_path, *job.view_state);
      written.push_back(view_path);
    }
    // Last, so that the history does not name a node whose files are still missing. If the insert
    // throws, two files are taken back, or three with a view state.
    insert_render_history_row(db, job.account, job.item);
  } catch (...) {
    for (const auto& p : written) {
      // The error code form does not throw for a failed removal, which would otherwise take the
      // place of the error being reported.
      std::error_code ec;
      stdfs::remove(p, ec);
    }
    throw;
  }
}

namespace {

// Gives the trimmed text, or nothing when the answer is no object, lacks the field or holds only
// blanks. Step 3 treats nothing as an error, while step 4 keeps the prompt it has.
std::optional<std::string> enhanced_prompt(const json::value& answer) {
  const auto* o = answer.if_object();
  if (!o) return std::nullopt;
  auto text = json::get_string(*o, "enhancedPrompt");
  if (!text) return std::nullopt;
  auto trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Every argument is read before the first check, so a missing or mistyped one is reported ahead of
// a bad value. Cheap checks run first, image preparation next, and the service is asked only after
// both.
awaitable<json::value> run_render_generation(Call& c) {
  auto api = c.state<api::ApiClient>("api");
  auto db = c.state<StudioDb>("db");
  const auto& account = c.account();
  auto prompt_arg = c.text("prompt");
  auto language_arg = c.opt_text("language");
  auto aspect_arg = c.opt_text("aspectRatio");
  auto image_arg = c.text("image");
  auto references_arg = c.opt_texts("analysisImages");
  auto count_arg = c.opt_uint32("referenceImageCount");
  auto model_arg = c.opt_text("model");
  auto mask_arg = c.opt_text("mask");
  auto view_arg = c.opt_any("viewState");
  auto session_arg = c.opt_text("sessionId");
  auto parent_arg = c.opt_text("parentId");
  auto origin_arg = c.opt_text("origin");

  // ---- step 1: checks, in order ----
  RenderPlan p;
  p.prompt = std::string(text::trim(prompt_arg));
  if (p.prompt.empty()) throw Error("프롬프트를 입력해 주세요");
  // Counts Unicode scalars: 4000 Hangul syllables pass although they take 12000 bytes in UTF-8.
  if (text::scalar_count(p.prompt) > kMaxPromptChars) throw Error("프롬프트가 너무 깁니다 (4000자 제한)");
  p.language = "ko";
  if (language_arg) {
    // A language of blanks alone is treated like a missing one and stays "ko".
    std::string lang(text::trim(*language_arg));
    if (!lang.empty()) {
      if (!one_of(lang, {"ko", "en", "zh"})) throw Error("지원하지 않는 언어: " + lang);
      p.language = lang;
    }
  }
  p.aspect_ratio = aspect_arg.value_or("landscape");
  if (!one_of(p.aspect_ratio, {"landscape", "portrait", "square"}))
    throw Error("지원하지 않는 화면비: " + p.aspect_ratio);
  if (image_arg.size() < 11 || !image_arg.starts_with("data:image/"))
    throw Error("소스 이미지가 필요합니다 — CAD 뷰를 캡처하거나 이미지를 올려주세요");
  p.image = std::move(image_arg);
  // A missing model is allowed and is sent on as missing, not replaced by a default here.
  if (model_arg && std::find(std::begin(kModels), std::end(kModels), *model_arg) == std::end(kModels))
    throw Error("지원하지 않는 모델: " + *model_arg);
  p.model = std::move(model_arg);
  if (mask_arg && (mask_arg->size() <= 10 || !mask_arg->starts_with("data:image/")))
    throw Error("마스크는 data URL 형식이어야 합니다");
  p.mask = std::move(mask_arg);
  p.session_id = session_arg.value_or(kLegacySession);
  // Checked also when it is the fallback, and before any picture is decoded.
  validate_render_id(p.session_id);
  if (parent_arg) validate_render_id(*parent_arg);
  p.parent_id = std::move(parent_arg);
  if (origin_arg && !one_of(*origin_arg, {"upload", "render", "capture"}))
    throw Error("지원하지 않는 출처 분류: " + *origin_arg);
  p.origin = std::move(origin_arg);
  // Done here so that a view state that cannot be accepted stops the call before a render is
  // requested.
  p.view_state = serialize_render_view_state(view_arg);
  p.announced_references = count_arg;
  if (references_arg) p.raw_references = std::move(*references_arg);
  auto prepare = [&] { prepare_images(p); };
  // Errors of the references, the mask and the source decode all surface here, ahead of the token.
  co_await decode_blocking(prepare);

  // ---- step 2: one token for every request, of the account the render is kept for ----
  std::string token = co_await account.access_token();
  // Nobody's render is kept: refused before the service is asked.
  account.require_known();

  // ---- step 3: the reference strategy ----
  std::string working = p.prompt;
  // Without references the user's trimmed prompt goes on as it is, and no strategy is asked for.
  if (!p.references.empty()) {
    auto main_copy = [&] { return decode_reference_image(p.image, "메인"); };
    // A copy for analysis alone: a source above the pass-through limits is made smaller here,
    // while `p.image` keeps the full picture for the render.
    std::string current_view = co_await decode_blocking(main_copy);
    api::PromptEnhancementRequest req;
    req.prompt = p.prompt;
    req.has_current_view = true;
    req.has_mask = p.selection.has_value();
    const auto n = static_cast<std::uint32_t>(p.references.size());
    // At least the number of pictures sent, and at most 4. With two references, an announced 3
    // gives 3, an announced 1 gives 2 and an announced 9 gives 4.
    req.reference_image_count =
        std::min<std::uint32_t>(p.announced_references ? std::max(*p.announced_references, n) : n, 4);
    req.language = p.language;
    req.current_view_image = std::move(current_view);
    req.images = p.references;
    json::value answer;
    try {
      // A failure here ends the call, unlike one of the planner in step 4: the render request
      // carries no reference pictures, so their content reaches it only through this prompt.
      answer = co_await api::request_reference_strategy(*api, token, req);
    } catch (const std::exception& e) {
      throw Error(std::string(kStrategyFailed) + e.what());
    }
    auto enhanced = enhanced_prompt(answer);
    if (!enhanced) throw Error("참조이미지 렌더링 전략 수립 응답에 프롬프트가 없습니다");
    // From here on the rewritten prompt replaces the user's, in the render request as well as in
    // the history.
    working = std::move(*enhanced);
  }

  // ---- step 4: the prompt plan of a selection-guide edit ----
  if (p.mode == RenderMode::selection_guide) {
    api::RenderPromptPlanRequest req;
    // Already the strategy's prompt when there were references, so the two rewrites build on each
    // other.
    req.prompt = working;
    req.image = p.image;
    req.selection_guide_image = p.selection->selection_guide_image;
    req.selection_description = p.selection->selection_description;
    req.edit_intent = std::string(edit_intent_wire_name(p.intent));
    // Keeps the error text instead of rethrowing it: the plan only refines the prompt, and the
    // render goes on without it.
    std::optional<std::string> failure;
    json::value answer;
    try {
      answer = co_await api::request_render_prompt_plan(*api, token, req);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Three outcomes: a failure is logged and `working` stays, a usable answer replaces it, and an
    // answer without a prompt leaves it as it was.
    if (failure) log::line("[rendering] prompt planner fallback: " + *failure);
    else if (auto enhanced = enhanced_prompt(answer)) working = std::move(*enhanced);
  }

  // ---- steps 5 and 6: the final prompt and the render ----
  api::RenderRequestBody body;
  // The instructions go only into the request. `working` stays free of them, because it is what
  // gets stored and shown.
  body.prompt = compose_render_prompt(working, p.mode, p.intent,
                                      p.selection ? std::string_view(p.selection->selection_description) : "");
  body.aspect_ratio = p.aspect_ratio;
  body.image = p.image;
  body.model = p.model;
  // The mask and the guide picture exclude each other, and a plain render sends neither.
  if (p.mode == RenderMode::edit_mask) body.mask = p.mask;
  if (p.mode == RenderMode::selection_guide) body.selection_guide_image = p.selection->selection_guide_image;
  json::value answer = co_await api::request_render_image(*api, token, body);

  // ---- step 7: the answer and the storing step ----
  const auto* object = answer.if_object();
  // A text found here also proves that `object` is not null, which the later read of "id" depends
  // on.
  const auto rendered = object ? json::get_string(*object, "renderedImage") : std::nullopt;
  if (!rendered) throw Error("응답에 이미지가 없습니다");
  std::string data_url(*rendered);
  // Handed to the page as it came: as a URL (anything with a scheme or a
  // comma) it must be the data URL whose Base64 part is what is stored and
  // checked, not data a browser reads otherwise.
  if (data_url.find_first_of(":,") != std::string::npos && !image::data_url_base64_payload(data_url))
    throw Error(std::string(image::kDataUrlUnsupported));
  StoreJob job;
  auto proposed = json::get_string(*object, "id");
  // The service's id is taken only if it passes the id rule, since it becomes part of file names.
  // It is still a proposal: `store_render` picks another when it is in use.
  job.item.id = proposed && is_render_id(*proposed) ? std::string(*proposed) : crypto::uuid_v4();
  job.rendered_payload = std::string(payload_of(data_url));
  // The bytes decoded in step 1, so the source is not decoded a second time for storing.
  job.source_bytes = std::move(p.source_bytes);
  job.images_dir = resolve_rendering_images_dir();
  job.view_state = p.view_state;
  job.account = account;
  job.item.session_id = p.session_id;
  job.item.prompt = working;
  job.item.created_at = time::now_utc_text();
  job.item.parent_id = p.parent_id;
  job.item.origin = p.origin;
  auto store = [&] { store_render(*db, job); };
  // Kept for the account that asked; its picture is answered to it alone.
  co_await run_blocking(store);

  json::object out;
  // Read after the storing step, which may have exchanged the id.
  out["id"] = job.item.id;
  out["sessionId"] = p.session_id;
  out["prompt"] = working;
  out["style"] = nullptr;
  out["createdAt"] = job.item.created_at;
  out["parentId"] = p.parent_id ? json::value(*p.parent_id) : json::value(nullptr);
  out["origin"] = p.origin ? json::value(*p.origin) : json::value(nullptr);
  // The stored file stays as the service sent it; the page gets the core's still.
  auto decode = [&data_url] { return base64::decode(payload_of(data_url)); };
  auto bytes = co_await run_blocking(decode);
  // Swapping with an empty string gives the buffer back at once; `clear` could keep it allocated
  // while the still is made.
  std::string().swap(data_url);
  if (!bytes) throw Error(std::string(image::kDataUrlUnsupported));
  auto still = co_await stored_still(pictures::picture_service(c.app()), std::move(*bytes));
  out["dataUrl"] = image::still_data_url(still);
  co_return out;
}

// ---- CAD view capture ------------------------------------------------------------------

constexpr std::uint32_t kCaptureLongEdge = 5120;
constexpr std::uint64_t kCaptureSeconds = 120;

// Asks the CAD program for a picture of its view through the bridge. The answer is not trusted to
// have any particular shape, so each part is looked up and checked before it is used.
awaitable<json::value> run_capture(Call& c) {
  auto bridge = c.state<cad::CadBridge>("cad");
  auto platform = c.text("platform");
  auto mode_arg = c.opt_text("mode");
  auto client_arg = c.opt_text("clientId");

  auto parsed = cad::parse_cad_platform(platform);
  if (!parsed) throw Error("unknown platform: " + platform);
  std::optional<std::string> client;
  if (client_arg) {
    // Checked before the AutoCAD refusal, so a malformed client id is reported first on every
    // platform.
    auto checked = cad::validate_cad_identifier(*client_arg, 128, cad::kInvalidClientId);
    if (!checked) throw Error(checked.error().text);
    client = std::move(checked.value());
  }
  if (*parsed == cad::CadPlatform::autocad) throw Error("AutoCAD 캡처는 아직 지원되지 않습니다");
  std::string mode = mode_arg.value_or("current");
  if (mode != "current" && mode != "whole") throw Error("지원하지 않는 캡처 모드: " + mode);

  const std::string name(cad::cad_platform_name(*parsed));
  json::object params{{"longEdgePx", kCaptureLongEdge}, {"mode", mode}};
  auto reply = co_await cad::execute_cad_tool(bridge, name, client, std::string("capture-view"),
                                              json::value(std::move(params)), kCaptureSeconds);
  if (!reply) throw Error(reply.error().text);
  const auto* answer = reply->if_object();
  const auto* success = answer ? json::find(*answer, "success") : nullptr;
  // Only a JSON `true` counts as success; a missing field, the text "true" or the number 1 is a
  // failure.
  if (!success || !success->is_bool() || !success->get_bool()) {
    // The program's own error text is preferred, and the general one is used when it gives none.
    if (answer)
      if (auto error = json::get_string(*answer, "error")) throw Error(std::string(*error));
    throw Error("캡처에 실패했습니다");
  }
  boost::system::error_code ec;
  const json::value* image = reply->find_pointer("/result/image", ec);
  if (!image || !image->is_string() || image->as_string().empty()) throw Error("캡처 응답에 이미지가 없습니다");
  std::string data(json::view(image->as_string()));
  // A bare Base64 text is taken to be a PNG, so "QUJD" becomes "data:image/png;base64,QUJD". A
  // text that is a data URL already keeps its declared type.
  if (!data.starts_with("data:")) data = "data:image/png;base64," + data;
  // The page shows it: past the app's pixel bound, or of no readable size,
  // it goes no further.
  auto check = [&data] { return image::check_picture_data_url(data); };
  switch (co_await run_blocking(check)) {
    case image::PictureCheck::fits: break;
    case image::PictureCheck::unreadable: throw Error(std::string(image::kDataUrlUnsupported));
    case image::PictureCheck::too_large: throw Error(std::string(image::kPictureTooLarge));
  }
  // The view state is optional: when it is absent the pointer is null and the page gets null,
  // while the picture is still delivered.
  const json::value* view = reply->find_pointer("/result/viewState", ec);

  json::object out;
  out["image"] = std::move(data);
  out["platform"] = name;
  out["clientId"] = client ? json::value(*client) : json::value(nullptr);
  out["mode"] = mode;
  out["viewState"] = view ? *view : json::value(nullptr);
  co_return out;
}

}  // namespace

// A plain render gets the planned text back unchanged. Otherwise the instructions follow it after
// a blank line, in a fixed order that the pieces' own spaces and full stops are written for.
std::string compose_render_prompt(std::string_view planned, RenderMode mode, EditIntent intent,
                                  std::string_view selection_description) {
  std::string out(planned);
  if (mode == RenderMode::plain) return out;
  // A description of "left half" gives "Selection context: left half. ", with the closing space
  // the next piece needs.
  const std::string context = std::string(kSelectionContext) + std::string(selection_description) + ". ";
  out += "\n\n";
  if (mode == RenderMode::edit_mask) {
    const MaskTexts t = mask_texts(intent);
    // Each element is made a string_view explicitly, since the list must have one element type.
    // `context` is a local string that outlives the loop.
    for (std::string_view piece : {t.intent, std::string_view(" "), kMaskUse, std::string_view(context), kMaskNoDraw,
                                   t.preserve, kMaskReturn})
      out += piece;
    return out;
  }
  const GuideTexts t = guide_texts(intent);
  // The " Use " turns the locator phrase into a sentence, which kGuideModifyOnly then ends with
  // its leading full stop.
  for (std::string_view piece : {t.intent, std::string_view(" Use "), kGuideLocator, kGuideModifyOnly, kGuideContext,
                                 std::string_view(context), kGuideCoordinate, t.hint, t.no_draw, t.preserve, t.result})
    out += piece;
  return out;
}

// Generating belongs to an account and is registered without an owner argument, like the store's
// commands; capturing is marked as the machine's because it touches no account's data.
void register_render_generation_commands(CommandTable& t) {
  t.async("rendering_generate", run_render_generation);
  // A picture of the drawing's view in the CAD program on this machine.
  t.async("rendering_capture", Owner::machine, run_capture);
}

}  // namespace vq::rendering
