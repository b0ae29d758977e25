/*
 * Decides which building concept a name speaks of by comparing its whole words with a fixed table
 * of English and Korean keywords. A text is split once into Hangul words and ASCII letter/digit
 * words, and a keyword is compared only with the words of its own script. Where a name fits
 * several concepts, the table's order can settle it. A small parent relation then tells whether
 * the concepts named in and around a candidate can stand together.
 */
#include "agent/canvas/concepts.hpp"

#include "agent/canvas/canvas_context.hpp"
#include "util/text.hpp"

namespace vq::agent {

// Row order is behaviour: first_concept_named returns the earliest matching row, and
// classification_group_of uses the row's position as its group number. The first Korean keyword of
// a row also becomes its group label, so reordering keywords renames groups.
const std::vector<ConceptKeywords>& concept_keyword_table() {
  static const std::vector<ConceptKeywords> table = {
      {"dimension", {"DIM", "DIMENSION", "치수", "치수선"}},
      {"text", {"TEXT", "TXT", "문자"}},
      {"hatch", {"HATCH", "HAT", "해치"}},
      {"symbol", {"SYM", "기호"}},
      {"sheet_frame", {"SHEET", "도곽"}},
      {"detail", {"DET", "상세"}},
      {"centerline", {"CEN", "중심", "중심선"}},
      {"grid", {"GRID", "AXIS", "축선"}},
      {"wall", {"WALL", "벽", "벽체"}},
      {"wall_major", {"내력벽", "구조벽", "옹벽", "전단벽", "외벽"}},
      {"wall_minor", {"조적", "경량", "칸막이", "가벽"}},
      {"curtain_wall", {"CURTAIN", "MULLION", "커튼월"}},
      {"door", {"DOOR", "문", "방화문", "현관문", "출입문"}},
      {"window", {"WIN", "WINDOW", "창", "창문"}},
      {"column", {"COL", "COLUMN", "PILLAR", "기둥"}},
      {"beam", {"BEAM", "GIRDER", "JOIST", "보", "거더", "철골보"}},
      {"slab", {"SLAB", "FLOOR", "바닥", "슬래브"}},
      {"stair", {"STAIR", "STAIRCASE", "STEP", "계단"}},
      {"roof", {"ROOF", "지붕"}},
      {"foundation", {"FDN", "FOOTING", "FOUNDATION", "기초"}},
      {"furniture", {"FUR", "FURNITURE", "가구"}},
      {"chair", {"CHAIR", "SEAT", "의자"}},
      {"desk", {"DESK", "책상"}},
      {"table", {"TABLE", "테이블"}},
      {"sofa", {"SOFA", "소파"}},
      {"bed", {"BED", "침대"}},
      {"casework", {"CASEWORK", "붙박이", "붙박이장"}},
      {"fixture", {"FIX", "FIXTURE", "SAN", "EQUIP", "위생"}},
  };
  return table;
}

std::string_view concept_parent(std::string_view c) {
  for (std::string_view f : {"bed", "desk", "sofa", "chair", "table", "casework"})
    if (c == f) return "furniture";
  for (std::string_view w : {"wall_major", "wall_minor", "curtain_wall"})
    if (c == w) return "wall";
  return {};
}

namespace {

bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The maximal runs of scalars for which `in_word` holds.
template <typename Pred>
std::vector<std::string_view> words(std::string_view s, Pred in_word) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    bool in = in_word(text::next_scalar(s, i));
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Plurals are accepted only for keywords of four letters or more: DOOR takes DOORS, HATCH takes
// HATCHES but not HATCHS. Shorter ones must match exactly, so COLS does not name COL; BED with
// BEDS is the exception. The tests on the keyword's ending are case-sensitive and rely on the
// upper-case table.
bool ascii_word_matches(std::string_view word, std::string_view keyword) {
  if (text::iequals_ascii(word, keyword)) return true;
  if (word.size() <= keyword.size() || !text::iequals_ascii(word.substr(0, keyword.size()), keyword)) return false;
  std::string_view ending = word.substr(keyword.size());
  if (keyword.size() >= 4) {
    bool sibilant = keyword.ends_with("S") || keyword.ends_with("X") || keyword.ends_with("Z") ||
                    keyword.ends_with("CH") || keyword.ends_with("SH");
    return text::iequals_ascii(ending, sibilant ? "ES" : "S");
  }
  return keyword == "BED" && text::iequals_ascii(ending, "S");
}

// 들 is the Korean plural ending, so 창문들 names 창문. Any other ending makes a different word: 벽지 does
// not name 벽.
bool hangul_word_matches(std::string_view word, std::string_view keyword) {
  if (word == keyword) return true;
  return word.size() > keyword.size() && word.substr(0, keyword.size()) == keyword &&
         word.substr(keyword.size()) == "들";
}

const ConceptKeywords* find_concept(std::string_view c) {
  for (const auto& row : concept_keyword_table())
    if (row.concept_name == c) return &row;
  return nullptr;
}

}  // namespace

namespace {

// A text's words as the keywords are compared with them, split once.
struct NameWords {
  // Both lists are views into the constructor's text, which must outlive this object. Digits
  // joined to letters stay in the word, so WALL01 does not match WALL here.
  std::vector<std::string_view> hangul, ascii;
  explicit NameWords(std::string_view text)
      : hangul(words(text, is_hangul_syllable)), ascii(words(text, is_ascii_alnum)) {}

  bool name(const ConceptKeywords& row) const {
    for (auto keyword : row.keywords) {
      if (is_ascii(keyword)) {
        for (auto w : ascii)
          if (ascii_word_matches(w, keyword)) return true;
      } else {
        for (auto w : hangul)
          if (hangul_word_matches(w, keyword)) return true;
      }
    }
    return false;
  }
};

}  // namespace

bool name_matches_concept(std::string_view text, std::string_view concept_name) {
  const auto* row = find_concept(concept_name);
  if (!row || contains_invisible_format_chars(text)) return false;
  return NameWords(text).name(*row);
}

// The table decides, not the position in the name: DOOR_WALL gives wall, whose row precedes door.
// The pointer is into the static table, so a caller may turn it into a row number.
const ConceptKeywords* first_concept_named(std::string_view text) {
  if (contains_invisible_format_chars(text)) return nullptr;
  NameWords w(text);
  for (const auto& row : concept_keyword_table())
    if (w.name(row)) return &row;
  return nullptr;
}

bool is_sub_concept(std::string_view child, std::string_view parent) {
  // Starts from the parent, so a concept is not its own sub-concept. The walk ends because
  // furniture and wall have no parent; a cycle in concept_parent would make it endless.
  for (auto c = concept_parent(child); !c.empty(); c = concept_parent(c))
    if (c == parent) return true;
  return false;
}

bool nested_names_agree_with_concept(const CanvasObjectCandidate& candidate,
                                     const std::vector<std::string>& nested_names) {
  for (const auto& row : concept_keyword_table()) {
    bool named = candidate.name && name_matches_concept(*candidate.name, row.concept_name);
    for (std::size_t i = 0; !named && i < nested_names.size(); ++i)
      named = name_matches_concept(nested_names[i], row.concept_name);
    if (!named || row.concept_name == candidate.concept_name) continue;
    // Siblings do not agree: for a chair candidate a nested FURNITURE passes, but TABLE fails
    // although both have furniture as parent.
    if (!is_sub_concept(candidate.concept_name, row.concept_name) &&
        !is_sub_concept(row.concept_name, candidate.concept_name))
      return false;
  }
  return true;
}

}  // namespace vq::agent
