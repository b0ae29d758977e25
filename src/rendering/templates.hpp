#pragma once
// Prompt templates: prompts kept under a name with a description, tags, a
// JPEG thumbnail inside the row and a count of uses. The row functions run on
// a blocking thread with the database lock held.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr std::uint32_t kDefaultTemplateLimit = 100;
inline constexpr std::uint32_t kMaxTemplateLimit = 500;
inline constexpr std::size_t kMaxTemplateNameChars = 120;
inline constexpr std::size_t kMaxTemplatePromptChars = 4000;
inline constexpr std::size_t kMaxTemplateDescriptionChars = 2000;
inline constexpr std::size_t kMaxTemplateTagChars = 40;
inline constexpr std::size_t kMaxTemplateTags = 12;
inline constexpr std::size_t kMaxTemplateThumbnailBytes = 10 * 1024 * 1024;
inline constexpr std::uint32_t kTemplateThumbnailSide = 640;
inline constexpr std::uint8_t kTemplateThumbnailQuality = 80;

inline constexpr const char* kTemplateNameInvalid = "템플릿 이름은 1~120자여야 합니다";
inline constexpr const char* kTemplatePromptInvalid = "프롬프트가 비었거나 너무 깁니다 (4000자 제한)";
inline constexpr const char* kThumbnailNotDataUrl = "썸네일 이미지는 data:image URL이어야 합니다";
inline constexpr const char* kThumbnailNotBase64 = "썸네일 이미지는 base64 data URL이어야 합니다";
inline constexpr const char* kThumbnailUndecodable = "썸네일 이미지를 해석할 수 없습니다";
inline constexpr const char* kThumbnailTooLarge = "썸네일 이미지는 10MB 이하여야 합니다";
inline constexpr const char* kThumbnailUnsupported = "지원하지 않는 썸네일 이미지 형식입니다";

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string prompt;
  std::string description;
  std::string tags;  // compact JSON array text
  std::optional<std::string> thumbnail_url;
  std::string created_at;
  std::string updated_at;
  std::int64_t usage_count = 0;

  // The nine keys, always; `tags` as the stored JSON text, one string.
  json::value to_json() const;
};

// The user's fields of a save, checked and cut (name, prompt, description,
// tags in that order); throws vq::Error with the name's or the prompt's text.
struct TemplateFields {
  std::string name;
  std::string prompt;
  std::string description;
  std::string tags;
};
TemplateFields check_template_fields(std::string_view name, std::string_view prompt,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::vector<std::string>>& tags);

// An image data URL to the "data:image/jpeg;base64,..." text stored in the
// row, fitted into 640 px at quality 80; throws vq::Error with the thumbnail
// texts above. Blocking (decodes and encodes).
std::string encode_template_thumbnail(std::string_view data_url);

// The columns read_prompt_template_row expects, in its order.
inline constexpr const char* kTemplateColumns =
    "id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, usage_count";
// Fails with the database layer's column-type text when a value does not fit.
PromptTemplate read_prompt_template_row(const Stmt& row);

// Each works on the account's own templates alone.

// Most recently saved first.
std::vector<PromptTemplate> list_prompt_templates(AccountRows& rows, std::uint32_t limit);
// One statement: inserts, or replaces the user's fields and updated_at of the
// account's row of that id, keeping its created_at and usage_count.
void upsert_prompt_template(AccountRows& rows, const PromptTemplate& t);
// usage_count + 1; updated_at stays. No row, no change, no error.
void use_prompt_template(AccountRows& rows, std::string_view id);
void delete_prompt_template(AccountRows& rows, std::string_view id);

}  // namespace vq::rendering
