/*
 * Checks and cleans the fields of a board post, builds the JSON body from them and sends it as a
 * new post or as an edit. Both commands first read the shared draft arguments, then run the checks
 * one after another; the first that fails throws and nothing is sent, so their order decides which
 * message the user sees. Pictures take two paths: a new post has its references turned into
 * sources before the address checks, while an edit lets them through and swaps them for the stored
 * post's pictures just before sending. Either way the reply is prepared for the page before it is
 * returned.
 */
#include "community/posts.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/pictures.hpp"
#include "community/frame.hpp"
#include "community/states.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kCreateAction = "커뮤니티 게시글 등록";
constexpr std::string_view kUpdateAction = "커뮤니티 게시글 수정";
constexpr std::string_view kPostIdLabel = "게시글 ID";
constexpr std::string_view kPostsPath = "/community/posts";
constexpr std::array<std::string_view, 3> kShareTypes = {"general", "rendering_prompt", "modeling_asset"};
constexpr std::array<std::string_view, 3> kAttachmentTypes = {"image", "file", "link"};

// One accepted spelling and the category sent for it; several spellings may share a value.
struct CadCategory {
  std::string_view text;
  std::string_view value;
};
// The lookup lower-cases the given text first, so ASCII letters in the text column must be lower
// case or the row can't match.
constexpr std::array<CadCategory, 9> kCadCategories = {{{"free", "free"},
                                                        {"자유", "free"},
                                                        {"자유게시판", "free"},
                                                        {"jobs", "jobs"},
                                                        {"취업", "jobs"},
                                                        {"autocad", "autocad"},
                                                        {"rhino", "rhino"},
                                                        {"sketchup", "sketchup"},
                                                        {"revit", "revit"}}};


// The match is exact and case-sensitive: "image" is found among the attachment types, "Image" is
// not.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// The label after "172." read as the Part's decimal number (an optional "+",
// then digits, 0 to 255).
std::optional<int> label_number(std::string_view label) {
  if (label.starts_with('+')) label.remove_prefix(1);
  if (label.empty()) return std::nullopt;
  int n = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Testing inside the loop keeps n at 255 or less before the next multiplication, so a long run
    // of digits cannot overflow it.
    if (n > 255) return std::nullopt;
  }
  return n;
}

// Expects the host already lower-cased and without brackets, as is_private_or_local_host passes
// it.
bool textually_private(std::string_view h) {
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  for (std::string_view prefix : {"fc", "fd", "fe80", "127.", "10.", "192.168.", "169.254."})
    if (h.starts_with(prefix)) return true;
  if (h.starts_with("172.")) {
    auto rest = h.substr(4);
    auto n = label_number(rest.substr(0, rest.find('.')));
    if (n && *n >= 16 && *n <= 31) return true;
  }
  return false;
}

// Four dotted decimal numbers, as the parser writes an IPv4 host.
bool is_dotted_ipv4(std::string_view h) {
  int labels = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = h.find('.', start);
    auto label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label rejects "1..2.3" and also a trailing dot. Labels are held to three digits but
    // not to 255, which is enough for text the parser has already written as an address.
    if (label.empty() || label.size() > 3 || !std::all_of(label.begin(), label.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels == 4;
}

// The first 16-bit piece of an IPv6 text (0 when it begins with "::").
std::optional<unsigned> first_ipv6_piece(std::string_view h) {
  auto end = h.find(':');
  // More than four characters before the colon is not a 16-bit piece; the limit also keeps the
  // value below 0x10000. With "::1" the colon is at 0, the loop does not run and the result is 0.
  if (end == std::string_view::npos || end > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : h.substr(0, end)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// URL text rules applied before parsing; they see query and fragment too.
void check_raw_attachment_text(std::string_view s) {
  // These tests need the address as typed: a parser may resolve ".." segments away, leaving
  // check_parsed_path nothing to find.
  if (s.find('\\') != std::string_view::npos) fail(kAttachmentPathRefused);
  // Lower-casing lets one spelling of each escape cover them all, so "%2E%2e" is caught by
  // "%2e%2e".
  auto lower = text::ascii_lower(s);
  for (std::string_view bad : {"/../", "/..?", "/..#", "%2e%2e", "%2e.", ".%2e", "%5c"})
    if (lower.find(bad) != std::string::npos) fail(kAttachmentPathRefused);
  // The patterns in the list need a character after the dots, so an address that ends in "/.." has
  // its own test.
  if (lower.ends_with("/..")) fail(kAttachmentPathRefused);
}

// Compares whole segments, so "/a/../b" is refused while "/a..b" passes. The escaped forms are
// looked for anywhere in the path.
void check_parsed_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) fail(kAttachmentPathRefused);
  std::size_t start = 0;
  // With "<=" a path ending in "/" gets one last, empty segment; the search then finds no slash
  // and the loop breaks.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") fail(kAttachmentPathRefused);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto lower = text::ascii_lower(path);
  if (lower.find("%2e%2e") != std::string::npos || lower.find("%5c") != std::string::npos)
    fail(kAttachmentPathRefused);
}

// Letters, digits and "+-./" kept, cut to 120, lowered; one "/" between two
// parts that each begin with a letter or digit.
std::optional<std::string> attachment_mime(const json::value* v) {
  // Absent, non-string and blank values count as no MIME type, whereas text that does not clean up
  // to the type/subtype shape throws. " Image/PNG " becomes "image/png"; "image/" and "a/b/c" are
  // refused.
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = text::trim(json::view(v->get_string()));
  if (trimmed.empty()) return std::nullopt;
  std::string kept;
  for (char c : trimmed) {
    if (kept.size() == kMaxAttachmentMimeLength) break;
    if (ascii::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/') kept.push_back(c);
  }
  kept = text::ascii_lower(kept);
  auto slash = kept.find('/');
  // The bounds tests come before the two index accesses and short-circuit, so kept[0] and
  // kept[slash + 1] are read only when they exist.
  bool ok = slash != std::string::npos && kept.find('/', slash + 1) == std::string::npos && slash > 0 &&
            slash + 1 < kept.size() && ascii::is_alnum(kept[0]) && ascii::is_alnum(kept[slash + 1]);
  if (!ok) fail(kAttachmentMimeMalformed);
  return kept;
}

// An integer written without fraction or exponent, 0 to 50 MB.
json::value attachment_size(const json::value* v) {
  if (!v || v->is_null()) return nullptr;
  // The JSON value stores signed and unsigned integers as different kinds, and each has to be read
  // by its own getter. The limit is cast to unsigned here so that a huge value is compared without
  // wrapping.
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<std::uint64_t>(kMaxAttachmentBytes)) fail(kAttachmentSizeTooLarge);
    return v->get_uint64();
  }
  // A fraction, a string or a negative number is malformed, not too large. Exactly 52,428,800 is
  // accepted, one byte more is not.
  if (!v->is_int64() || v->get_int64() < 0) fail(kAttachmentSizeMalformed);
  if (v->get_int64() > kMaxAttachmentBytes) fail(kAttachmentSizeTooLarge);
  return v->get_int64();
}

// Gives a separate image, file or link address the shape of a list entry, so it goes through the
// same loop as the page's own entries. The type doubles as its label, and with no MIME type or
// size given both end up null.
json::object link_entry(std::string_view type, const std::string& url) {
  return json::object{{"type", type}, {"url", url}, {"label", type}};
}

// A picture the page got as the core's reference goes back as its source,
// when it was given to this account; any other reference is refused.
awaitable<std::optional<std::string>> source_of_ref(pictures::PictureService& pictures, const Account& account,
                                                    std::optional<std::string> value) {
  // An absent value or an ordinary address passes through untouched; the address checks come
  // later, in check_media.
  if (!value || !value->starts_with(pictures::kRefPrefix)) co_return value;
  auto source = co_await pictures.source_of(account, *value);
  if (!source) fail(kPictureReferenceUnknown);
  co_return source;
}

awaitable<std::optional<json::array>> sources_of_refs(pictures::PictureService& pictures, const Account& account,
                                                      std::optional<json::array> list) {
  // The list is this coroutine's own copy and is rewritten in place. Entries that are not objects
  // or have no string "url" are left as they are, for check_attachments to refuse with its own
  // message.
  if (!list) co_return list;
  for (auto& item : *list)
    if (auto* o = item.if_object())
      if (auto* url = o->if_contains("url"); url && url->is_string())
        if (auto source = co_await source_of_ref(pictures, account, std::string(json::view(url->get_string()))))
          *url = json::value(*source);
  co_return list;
}

// Whether a picture may be one of the page's references to a stored picture:
// an edit takes them as they are and gives back what they stand for.
enum class Refs { refused, taken };

// Under Refs::taken a page reference skips the address checks, so the caller must replace it
// before the body is sent, as give_back_stored_pictures does. Under Refs::refused the same text is
// judged like any other address.
std::optional<std::string> media_url(const std::optional<std::string>& value, Refs refs) {
  if (refs == Refs::taken && value) {
    auto trimmed = text::trim(*value);
    if (is_page_reference(trimmed)) return std::string(trimmed);
  }
  return validate_attachment_url(value);
}

// Declared ahead because check_media calls it. The unnamed namespace blocks of one source file are
// the same namespace, so the definition further down is this function.
json::array check_attachments(const std::optional<json::array>& attachments,
                              const std::optional<std::string>& image_url,
                              const std::optional<std::string>& file_url,
                              const std::optional<std::string>& link_url, Refs refs);

// The arguments of a draft, read before any check so a mistyped argument is
// refused before the body runs.
struct DraftArgs {
  explicit DraftArgs(const Call& c)
      : board(c.text("boardId")),
        title(c.text("title")),
        body(c.text("body")),
        tags(c.opt_texts("tags")),
        cad_category(c.opt_text("cadCategory")),
        share_type(c.opt_text("shareType")),
        image_url(c.opt_text("imageUrl")),
        file_url(c.opt_text("fileUrl")),
        link_url(c.opt_text("linkUrl")),
        attachments(c.opt_array("attachments")) {}
  // Members are initialised in the order declared here, not in the order of the constructor's
  // list. Moving one changes which bad argument is reported first.
  std::string board, title, body;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> cad_category, share_type, image_url, file_url, link_url;
  std::optional<json::array> attachments;
};

// The checked links and the attachment list built from them.
struct CheckedMedia {
  // After an edit's check, image and the image entries of the list may still hold page references
  // instead of addresses.
  std::optional<std::string> image, file, link;
  json::array attachments;
};

// The three separate addresses are checked before the list, so their errors come first. They are
// then passed on in checked form and join the list as entries. Only the image may be a reference;
// file and link must be real addresses.
CheckedMedia check_media(const DraftArgs& a, Refs refs) {
  CheckedMedia m;
  m.image = media_url(a.image_url, refs);
  m.file = validate_attachment_url(a.file_url);
  m.link = validate_attachment_url(a.link_url);
  m.attachments = check_attachments(a.attachments, m.image, m.file, m.link, refs);
  return m;
}

// Every reference of an edit's body as the picture it stands for in the post
// as stored now. The map the page's references were made with is bounded and
// ends with the studio, and the post may have changed since the page read
// it: the stored post is the one answer to what an untouched picture is. A
// reference that stands for none of its pictures is refused, never sent.
awaitable<void> give_back_stored_pictures(const States& s, const std::string& path, json::object& draft) {
  // These point into the draft itself, so nothing may be added to or removed from it between
  // collecting them and writing through them.
  std::vector<json::value*> refs;
  auto note = [&](json::value* v) {
    if (v && v->is_string() && is_page_reference(json::view(v->get_string()))) refs.push_back(v);
  };
  note(draft.if_contains("imageUrl"));
  // The draft must already hold an "attachments" array of objects; as_array and as_object throw on
  // anything else.
  for (auto& entry : draft["attachments"].as_array()) note(entry.as_object().if_contains("url"));
  // An edit without references is spared the extra request for the stored post.
  if (refs.empty()) co_return;
  auto stored = co_await community_get_json(*s.api, s.account, path, {}, std::string(kUpdateAction));
  const auto pictures = stored_pictures_by_reference(stored, s.api->base_url);
  for (auto* v : refs) {
    auto it = pictures.find(std::string(json::view(v->get_string())));
    if (it == pictures.end()) fail(kPictureReferenceUnknown);
    *v = json::value(it->second);
  }
}

// An absent value is sent as an explicit null, so the key stays in the body.
json::value optional_value(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// Absent tags give an empty array, not null.
json::array tag_array(const std::optional<std::vector<std::string>>& tags) {
  json::array out;
  for (auto& tag : normalize_post_tags(tags)) out.emplace_back(tag);
  return out;
}

}  // namespace

std::string validate_post_title(std::string_view title) {
  auto cleaned = sanitize_community_text(title, kMaxPostTitleLength);
  // Counts Unicode scalars, not bytes: a title of two Korean syllables is six bytes in UTF-8 and
  // passes, a single one fails.
  if (text::scalar_count(cleaned) < 2) fail(kTitleTooShort);
  return cleaned;
}

std::vector<std::string> normalize_post_tags(const std::optional<std::vector<std::string>>& tags) {
  std::vector<std::string> out;
  if (!tags) return out;
  for (const auto& given : *tags) {
    // Only tags that were kept count towards the limit, so empty and repeated ones use up no
    // place.
    if (out.size() == kMaxPostTags) break;
    auto t = text::trim(given);
    while (t.starts_with('#')) t.remove_prefix(1);
    std::string tag;
    std::size_t kept = 0;
    // next_scalar moves i past one whole character, and start to i is its bytes. The limit counts
    // characters kept, so 24 Korean syllables fit although they take 72 bytes. "##3D 모델!" becomes
    // "3D모델".
    for (std::size_t i = 0; i < t.size() && kept < kMaxPostTagLength;) {
      auto start = i;
      char32_t cp = text::next_scalar(t, i);
      if (!text::is_alphanumeric(cp) && cp != '-' && cp != '_') continue;
      tag.append(t.substr(start, i - start));
      ++kept;
    }
    // Repeats are compared after cleaning and with case, so "#cad" and "cad" are one tag while
    // "CAD" and "cad" are two.
    if (tag.empty() || std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

// An unknown category is dropped without an error, unlike an unknown share type, which throws.
std::optional<std::string> normalize_cad_category(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto key = text::ascii_lower(text::trim(*value));
  for (const auto& c : kCadCategories)
    if (c.text == key) return std::string(c.value);
  return std::nullopt;
}

std::string validate_share_type(const std::optional<std::string>& value) {
  auto type = value ? text::trim(*value) : std::string_view{};
  if (type.empty()) return "general";
  // No lower-casing happens here, so "General" is refused.
  if (!one_of(kShareTypes, type)) fail(kShareTypeUnsupported);
  return std::string(type);
}

std::optional<std::string> validate_share_source(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  std::string kept;
  for (char c : text::ascii_lower(trimmed)) {
    // The limit counts kept characters; dropped ones do not use it up. "My Blog!" becomes
    // "myblog".
    if (kept.size() == kMaxShareSourceLength) break;
    if (ascii::is_id_char(c)) kept.push_back(c);
  }
  // Text that was given but left nothing usable is an error, not an absent value: a source written
  // only in Korean ends here.
  if (kept.empty()) fail(std::string(kShareSourceLabel) + std::string(kCommunityIdInvalidSuffix));
  return kept;
}

bool is_private_or_local_host(std::string_view host) {
  // v is a view into h, so h has to live as long as v is used.
  auto h = text::ascii_lower(host);
  std::string_view v = h;
  // The size test keeps a lone "[" from being taken as a bracketed address, which would make the
  // length below wrap round.
  bool ipv6 = v.size() >= 2 && v.front() == '[' && v.back() == ']';
  if (ipv6) v = v.substr(1, v.size() - 2);
  // An empty host is not judged private here; validate_attachment_url refuses it before calling.
  if (v.empty()) return false;
  if (textually_private(v)) return true;
  if (ipv6 || v.find(':') != std::string_view::npos) {
    // All of fe80::/10, and an IPv4 address carried inside an IPv6 one.
    if (auto piece = first_ipv6_piece(v); piece && (*piece & 0xFFC0) == 0xFE80) return true;
    if (auto v4 = url::embedded_ipv4(v)) return is_private_or_local_host(*v4);
    return false;
  }
  // 0.0.0.0/8: a connection to it reaches this machine.
  return is_dotted_ipv4(v) && v.starts_with("0.");
}

std::optional<std::string> validate_attachment_url(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // The order matters: raw text first, then parsing, then scheme and credentials, then host, and
  // the path last. Each step reads what the one before it has established.
  check_raw_attachment_text(trimmed);
  auto u = url::parse_url(trimmed);
  if (!u) fail(kAttachmentUrlMalformed);
  if (u->scheme != "https" || !u->detailed || u->host.empty() || u->has_credentials()) fail(kAttachmentUrlNotHttps);
  if (is_private_or_local_host(u->host)) fail(kAttachmentHostRefused);
  check_parsed_path(u->path);
  // Returns the parser's spelling, not the typed one, so the text sent is the one whose parts were
  // checked and the repeat test in check_attachments compares like with like.
  return u->href();
}

json::array parse_post_attachments(const std::optional<json::array>& attachments,
                                   const std::optional<std::string>& image_url,
                                   const std::optional<std::string>& file_url,
                                   const std::optional<std::string>& link_url) {
  // With Refs::refused an image entry is held to the same address checks as a file or link.
  return check_attachments(attachments, image_url, file_url, link_url, Refs::refused);
}

namespace {

json::array check_attachments(const std::optional<json::array>& attachments,
                              const std::optional<std::string>& image_url,
                              const std::optional<std::string>& file_url,
                              const std::optional<std::string>& link_url, Refs refs) {
  // Works on a copy, to which the separate addresses are appended last. If the list already names
  // the same address under the same type, its entry comes first and keeps its label, MIME type and
  // size. A list that already fills the limit leaves them no room.
  json::array entries = attachments.value_or(json::array{});
  if (image_url) entries.emplace_back(link_entry("image", *image_url));
  if (file_url) entries.emplace_back(link_entry("file", *file_url));
  if (link_url) entries.emplace_back(link_entry("link", *link_url));

  json::array out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    // The limit counts entries kept. Once 30 are in, the rest are not looked at, so a malformed
    // entry after that point raises no error.
    if (out.size() == kMaxPostAttachments) break;
    const auto* o = entry.if_object();
    if (!o) fail(kAttachmentNotObject);
    const auto* type_v = o->if_contains("type");
    if (!type_v || !type_v->is_string()) fail(kAttachmentTypeMissing);
    auto type = text::trim(json::view(type_v->get_string()));
    if (!one_of(kAttachmentTypes, type)) fail(kAttachmentTypeUnsupported);

    std::optional<std::string> url;
    // A "url" that is not a string counts as missing, as does a blank one. References are taken
    // for images only, whatever the caller allows.
    if (const auto* u = o->if_contains("url"); u && u->is_string())
      url = media_url(std::string(json::view(u->get_string())), type == "image" ? refs : Refs::refused);
    if (!url) fail(kAttachmentUrlMissing);
    // The type is part of the key, so one address may appear once as a file and once as a link. A
    // repeat is skipped before its MIME type, size and label are read, so those cannot fail.
    if (!seen.insert(std::string(type) + ":" + *url).second) continue;

    auto mime = attachment_mime(o->if_contains("mimeType"));
    // An image without a MIME type is accepted; only a stated type of another kind is refused.
    if (type == "image" && mime && !mime->starts_with("image/")) fail(kAttachmentImageMime);
    auto size = attachment_size(o->if_contains("sizeBytes"));
    // The label stays null when it is absent, not a string, or empty after cleaning; none of these
    // is an error.
    json::value label = nullptr;
    if (const auto* l = o->if_contains("label"); l && l->is_string()) {
      auto cleaned = sanitize_community_text(json::view(l->get_string()), kMaxAttachmentLabelLength);
      if (!cleaned.empty()) label = cleaned;
    }
    // Each entry is built anew from these five keys, so other keys the page sent do not reach the
    // server.
    out.emplace_back(json::object{{"type", type},
                                  {"url", *url},
                                  {"label", std::move(label)},
                                  {"mimeType", optional_value(mime)},
                                  {"sizeBytes", std::move(size)}});
  }
  return out;
}

}  // namespace

void register_post_commands(CommandTable& t) {
  t.async("community_post_create", [](Call& c) -> awaitable<json::value> {
    States s(c);
    DraftArgs a(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    // References are resolved before check_media runs with Refs::refused, so the sources they
    // stand for pass the same address checks as a typed address.
    a.image_url = co_await source_of_ref(pictures, account, std::move(a.image_url));
    a.attachments = co_await sources_of_refs(pictures, account, std::move(a.attachments));
    auto source_type_arg = c.opt_text("sourceType");
    auto source_id_arg = c.opt_text("sourceId");
    auto source_language_arg = c.opt_text("sourceLanguage");

    auto board = normalize_board_id(a.board);
    auto title = validate_post_title(a.title);
    auto body = sanitize_community_text(a.body, kMaxPostBodyLength);
    auto share_type = validate_share_type(a.share_type);
    auto source_type = validate_share_source(source_type_arg);
    std::optional<std::string> source_id, source_language;
    // An absent id or language stays null, but one that is given goes to its check even when
    // blank.
    if (source_id_arg) source_id = validate_community_id(*source_id_arg, kShareSourceIdLabel);
    if (source_language_arg) source_language = normalize_translation_locale(*source_language_arg);
    auto media = check_media(a, Refs::refused);
    auto tags = tag_array(a.tags);
    auto cad_category = normalize_cad_category(a.cad_category);

    json::object draft{{"boardId", board},
                       {"title", title},
                       {"body", body},
                       {"tags", std::move(tags)},
                       {"cadCategory", optional_value(cad_category)},
                       {"shareType", share_type},
                       {"sourceType", optional_value(source_type)},
                       {"sourceId", optional_value(source_id)},
                       {"sourceLanguage", optional_value(source_language)},
                       {"imageUrl", optional_value(media.image)},
                       {"fileUrl", optional_value(media.file)},
                       {"linkUrl", optional_value(media.link)},
                       {"attachments", std::move(media.attachments)}};
    // The new post is the reply: an empty one is the parse failure.
    auto reply = co_await community_post_json(*s.api, s.account, std::string(kPostsPath), std::move(draft),
                                              kCommunityWriteTimeout, std::string(kCreateAction),
                                              api::EmptyAnswer::ParseFailure);
    // The pointer refers to reply in the coroutine's own frame, which lives until the final
    // co_return, so it stays valid while the preparation is awaited and changes are seen in what
    // is returned.
    std::vector<json::value*> posts{&reply};
    co_await prepare_posts_for_page(std::move(posts), s.api->base_url, pictures, account);
    co_return reply;
  });

  t.async("community_post_update", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto id_arg = c.text("postId");
    DraftArgs a(c);

    // The id is checked before it becomes part of the request path below.
    auto id = validate_community_id(id_arg, kPostIdLabel);
    auto board = normalize_board_id(a.board);
    auto title = validate_post_title(a.title);
    auto body = sanitize_community_text(a.body, kMaxPostBodyLength);
    // References survive this check and are still in the media it returns; the body must not be
    // sent until they are replaced.
    auto media = check_media(a, Refs::taken);

    // The share type is checked as the body is built, after tags and category.
    json::object draft{{"boardId", board}, {"title", title}, {"body", body}};
    draft["tags"] = tag_array(a.tags);
    draft["cadCategory"] = optional_value(normalize_cad_category(a.cad_category));
    draft["shareType"] = validate_share_type(a.share_type);
    draft["imageUrl"] = optional_value(media.image);
    draft["fileUrl"] = optional_value(media.file);
    draft["linkUrl"] = optional_value(media.link);
    draft["attachments"] = std::move(media.attachments);
    const std::string path = std::string(kPostsPath) + "/" + id;
    // Has to run after "imageUrl" and "attachments" are set, since it searches them, and before
    // the draft is moved into the request. It reads the post from the same path the edit is sent
    // to.
    co_await give_back_stored_pictures(s, path, draft);
    // An update may answer with an empty 2xx: null, and the screen reloads the post.
    auto reply = co_await community_patch_json(*s.api, s.account, path, std::move(draft), std::string(kUpdateAction));
    std::vector<json::value*> posts{&reply};
    co_await prepare_posts_for_page(std::move(posts), s.api->base_url, pictures, account);
    co_return reply;
  });
}

}  // namespace vq::community
