/*
 * Turns what a plug-in reports about a document into a kind and a hash key. The chooser tries up
 * to three locators in order and hands each to the key builder, which normalises platform, kind
 * and locator before hashing them. Path locators take an extra step that resolves them purely as
 * text, without touching the file system. Spellings that normalise alike therefore share a key,
 * and changing a normalisation step changes the keys it affects.
 */
#include "cad/document_identity.hpp"

#include <array>
#include <vector>

#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {

constexpr std::array<std::string_view, 6> kPlatforms = {"revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"};
constexpr std::size_t kMaxLocatorScalars = 4096;

// Value and error are both texts, so each side is built explicitly.
TextResult<std::string> ok(std::string v) { return TextResult<std::string>(boost::system::in_place_value, std::move(v)); }
TextResult<std::string> fail(std::string_view e) {
  return TextResult<std::string>(boost::system::in_place_error, std::string(e));
}


std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

TextResult<std::string> validate_document_locator(std::string_view text) {
  auto trimmed = text::trim(text);
  // The length is measured after trimming and in code points, so surrounding blanks don't count
  // and a non-ASCII letter counts once.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxLocatorScalars || text::has_control(trimmed))
    return fail(kInvalidLocator);
  return ok(std::string(trimmed));
}

TextResult<std::string> normalize_document_path(std::string_view input) {
  std::string path(input);
  for (char& c : path)
    if (c == '/') c = '\\';
  // The longer prefix is tested first because the shorter one matches it too and would leave
  // "UNC\srv\share", which is not absolute. Here \\?\UNC\srv\share\a becomes \\srv\share\a, and
  // \\?\C:\a becomes C:\a.
  if (path.starts_with("\\\\?\\UNC\\")) path = "\\\\" + path.substr(8);
  else if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  path = text::ascii_lower(path);

  bool unc = path.starts_with("\\\\");
  std::string drive;
  std::string_view rest;
  if (unc) {
    rest = std::string_view(path).substr(2);
  } else if (path.size() >= 3 && ascii::is_letter(path[0]) && path[1] == ':' && path[2] == '\\') {
    drive = path.substr(0, 2);
    // The rest keeps its leading backslash; the empty piece this yields is skipped below.
    rest = std::string_view(path).substr(2);
  } else {
    return fail(kPathNotAbsolute);
  }

  // Server and share are the root of a UNC path: ".." never climbs above them.
  const std::size_t floor = unc ? 2 : 0;
  // These are views into path, which must not change from here on.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    auto piece = rest.substr(start, end - start);
    if (piece == "..") {
      // At the root ".." is ignored, not an error: C:\..\a gives c:\a, and C:\a\.\b\..\plan.dwg
      // gives c:\a\plan.dwg.
      if (kept.size() > floor) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    start = end + 1;
  }

  if (unc) {
    if (kept.size() < 2) return fail(kUncWithoutShare);
    return ok("\\\\" + join_components(kept));
  }
  // With nothing kept this is the bare root, such as c:\; otherwise a trailing backslash is gone.
  return ok(drive + "\\" + join_components(kept));
}

TextResult<std::string> build_software_document_identity(std::string_view platform, std::string_view kind,
                                                         std::string_view locator) {
  auto norm_platform = text::ascii_lower(text::trim(platform));
  bool known = false;
  for (auto p : kPlatforms) known = known || p == norm_platform;
  if (!known) return fail(kUnsupportedPlatform);

  auto norm_kind = text::ascii_lower(text::trim(kind));
  std::string norm_locator;
  if (norm_kind == "native" || norm_kind == "runtime") {
    auto checked = validate_document_locator(locator);
    if (!checked) return fail(checked.error());
    // Only ASCII letters are folded, so "AB-1" and "ab-1" share a key.
    norm_locator = text::ascii_lower(*checked);
  } else if (norm_kind == "path") {
    auto checked = validate_document_locator(locator);
    if (!checked) return fail(checked.error());
    auto normalized = normalize_document_path(*checked);
    if (!normalized) return fail(normalized.error());
    norm_locator = std::move(*normalized);
  } else {
    return fail(kUnsupportedLocator);
  }

  // Platform and kind come from fixed sets and the locator holds no control character, so the zero
  // bytes separate the parts without ambiguity. The kind is hashed too: the same text as native
  // and as runtime id gives two keys.
  std::string key_text = "software-document:v1";
  key_text += '\0';
  key_text += norm_platform;
  key_text += '\0';
  key_text += norm_kind;
  key_text += '\0';
  key_text += norm_locator;
  return ok(crypto::sha256_hex(key_text));
}

std::optional<SoftwareDocumentIdentity> choose_software_document_identity(
    std::string_view platform, const std::optional<std::string>& document_id,
    const std::optional<std::string>& document_path, const std::optional<std::string>& runtime_document_id) {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> attempts = {{
      {"native", &document_id},
      {"path", &document_path},
      {"runtime", &runtime_document_id},
  }};
  for (const auto& [kind, locator] : attempts) {
    if (!*locator) continue;
    // A locator that is present but invalid does not end the search: with no native id and the
    // relative path "plan.dwg", the runtime id is tried next.
    if (auto key = build_software_document_identity(platform, kind, **locator))
      return SoftwareDocumentIdentity{std::string(kind), std::move(*key)};
  }
  return std::nullopt;
}

}  // namespace vq::cad
