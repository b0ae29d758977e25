/*
 * Two commands change the signed-in account with a PATCH to /users/me, one sending a display name
 * and the other a picture. Each checks its input before it asks for the access token, so a refused
 * name or image never reaches the server. After an accepted rename the new name goes into the held
 * session and the sign-in state is emitted. After an accepted picture change the avatar in the
 * reply is turned into a picture reference before the record is returned. Refusals are thrown as
 * Error with the texts below.
 */
#include "account/profile.hpp"

#include "account/request.hpp"
#include "auth/state.hpp"
#include "runtime/decode_memory.hpp"
#include "runtime/runtime.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kNameLength = "닉네임은 2자 이상 100자 이하로 입력해 주세요.";
constexpr std::string_view kNameCharacter = "닉네임에 사용할 수 없는 문자가 있습니다.";
constexpr std::string_view kNotDataUrl = "이미지 data URL이 아닙니다";
constexpr std::string_view kNotBase64DataUrl = "base64 이미지 data URL이 아닙니다";
constexpr std::string_view kDecodeFailure = "이미지 디코드 실패: ";
constexpr std::string_view kAvatarTooLarge = "이미지 크기는 15MB 이하여야 합니다";
constexpr std::string_view kUnreadableImage = "이미지를 읽을 수 없습니다 — PNG/JPEG 파일을 사용해 주세요";
constexpr std::string_view kNameAction = "닉네임 저장";
constexpr std::string_view kAvatarAction = "프로필 저장";
constexpr std::string_view kDataImagePrefix = "data:image/";
constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::size_t kMinNameLength = 2;
constexpr std::size_t kMaxNameLength = 100;
constexpr std::uint32_t kAvatarSide = 256;
constexpr std::uint8_t kAvatarQuality = 80;

}  // namespace

std::string validate_display_name(std::string_view value) {
  // Trimming comes before counting, so a single letter surrounded by spaces counts as 1 and is
  // refused.
  auto name = text::trim(value);
  auto length = text::scalar_count(name);
  // The length is in scalars, not bytes: a name of two Korean syllables is 6 bytes of UTF-8 but
  // counts as 2 and passes.
  if (length < kMinNameLength || length > kMaxNameLength) throw Error(std::string(kNameLength));
  if (text::has_control(name)) throw Error(std::string(kNameCharacter));
  return std::string(name);
}

awaitable<std::string> avatar_data_url(std::string text) {
  if (text.size() < kDataImagePrefix.size() || !text.starts_with(kDataImagePrefix)) throw Error(std::string(kNotDataUrl));
  auto rest = std::string_view(text).substr(kDataImagePrefix.size());
  // The subtype before the marker is not examined. For "data:image/png;base64,AAAA" the rest is
  // "png;base64,AAAA", the marker is found at 3, and the payload starts at 3 + 8 = 11.
  auto marker = rest.find(kBase64Marker);
  if (marker == std::string_view::npos) throw Error(std::string(kNotBase64DataUrl));
  std::string fault;
  auto bytes = base64::decode_checked(rest.substr(marker + kBase64Marker.size()), &fault);
  if (!bytes) throw Error(std::string(kDecodeFailure) + fault);
  // The limit applies to the decoded bytes, so the base64 text itself may be about a third longer.
  // Exactly 15,728,640 bytes still passes.
  if (bytes->empty() || bytes->size() > kMaxAvatarBytes) throw Error(std::string(kAvatarTooLarge));
  std::string refused;
  // The job holds references to two locals. They live in the coroutine frame, which stays in place
  // while the co_await below is suspended.
  auto job = [&bytes, &refused] {
    return image::encode_jpeg_fitted_bounded(*bytes, kAvatarSide, kAvatarQuality, &refused);
  };
  auto jpeg = co_await decode_blocking(job);
  if (!jpeg) throw Error(image::refusal_text(refused, kUnreadableImage));
  co_return "data:image/jpeg;base64," + base64::encode(*jpeg);
}

awaitable<void> avatar_to_ref(json::value& record, pictures::PictureService& pictures, const Account& account) {
  // The collected pointer leads into `record` itself, so the record must stay alive and unchanged
  // until to_refs has finished. A null reply or one without "avatarUrl" leaves the list empty.
  std::vector<json::value*> values;
  if (auto* o = record.if_object())
    if (auto* avatar = o->if_contains("avatarUrl")) values.push_back(avatar);
  co_await pictures.to_refs(account, std::move(values));
}

awaitable<void> update_session_user_name(auth::AuthService& auth, App& app, std::string name,
                                         std::uint64_t generation) {
  // Only into the session of the user who was signed in when the rename began.
  co_await auth.rename_user(std::move(name), generation);
  // The state is read after the rename, so that the event carries the name just written if the
  // session still matched.
  auto state = co_await auth::session_auth_state(auth);
  try {
    app.emit(auth::kStateChangedEvent, std::move(state));
  } catch (...) {
    // The name is saved; a web view that missed the event reads the state again.
  }
}

void register_profile_commands(CommandTable& t) {
  t.async("account_name_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto app = c.app_ptr();
    auto name = validate_display_name(c.text("name"));
    // The session the rename belongs to: a sign-out or another sign-in while
    // the request is out must not get this name.
    auto generation = co_await s.auth->generation();
    api::ApiCall call("PATCH", "/users/me", std::string(kNameAction));
    // The body takes its own copy of the name, which is why `name` can still be moved into the
    // session update after the reply.
    call.body(json::object{{"name", name}}).time_out(kAccountReadTimeout).without_detail();
    call.auth(co_await s.account.access_token());
    auto reply = co_await api::api_json_or_null(*s.api, std::move(call));
    co_await update_session_user_name(*s.auth, *app, std::move(name), generation);
    co_return reply;
  });

  t.async("account_avatar_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto picture = c.opt_text("imageDataUrl");
    // Without an "imageDataUrl" argument the request still goes out, with "avatarUrl" set to null.
    json::value avatar = nullptr;
    if (picture) avatar = co_await avatar_data_url(std::move(*picture));
    api::ApiCall call("PATCH", "/users/me", std::string(kAvatarAction));
    call.body(json::object{{"avatarUrl", std::move(avatar)}}).time_out(kAccountPostTimeout).without_detail();
    call.auth(co_await s.account.access_token());
    auto record = co_await api::api_json_or_null(*s.api, std::move(call));
    co_await avatar_to_ref(record, pictures, account);
    co_return record;
  });
}

}  // namespace vq::account
