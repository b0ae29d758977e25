/*
 * Assigns a name to one of a fixed list of drawing groups by trying several readings in turn; the
 * first that answers wins. The pattern of CAD layer standards comes first, then the concept
 * vocabulary, then single abbreviations, and last Korean words at the edges of a Hangul run. A
 * group is known by its position in the label list, where the vocabulary's concepts lead, so a
 * concept's row number is also its group number. The lookup tables are built on first use into one
 * shared, read-only object.
 */
#include "agent/canvas/layer_standards.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/concepts.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// Groups the vocabulary has no concept for, after its concepts.
constexpr std::string_view kSystemGroups[] = {"천장", "승강기", "장비", "입면", "단면", "주석", "조명", "전기",
                                              "통신", "공조",   "배관", "소방", "대지", "토목", "조경", "건축",
                                              "구조", "기계",   "인테리어"};

// Major groups and modifiers of the standards, and the words and
// abbreviations CAD users write for the same things, by the group they name.
struct CodeRow {
  std::string_view group;
  std::vector<std::string_view> codes;  // upper case
};
const std::vector<CodeRow>& code_rows() {
  static const std::vector<CodeRow> rows = {
      {"벽", {"WALL"}},
      {"조적", {"PRTN", "PARTITION", "MASONRY", "CMU"}},
      {"커튼월", {"CURT", "CWMG", "CURTAINWALL"}},
      {"문", {"DOOR", "DOR"}},
      {"창", {"GLAZ", "WIND", "WNDW", "WDW", "GLAZING"}},
      {"기둥", {"COLS", "COLM", "COLN", "COL"}},
      {"보", {"BEAM", "JOIS", "GIRD"}},
      {"바닥", {"FLOR", "FLR", "SLAB", "DECK"}},
      {"계단", {"STRS", "STAIR", "STAIRS", "HRAL", "RAIL", "RAILING", "RAMP"}},
      {"지붕", {"ROOF", "RFNG"}},
      {"기초", {"FNDN", "FOOT", "FTNG", "PILE", "PILES"}},
      {"가구", {"FURN", "FURNITURE"}},
      {"붙박이", {"CASE", "CSWK", "MILL", "MILLWORK"}},
      {"위생", {"FIXT", "PFIX", "PLFX", "SANI"}},
      {"장비", {"EQPM", "EQPT", "EQUIP", "EQUIPMENT"}},
      {"천장", {"CLNG", "CEIL", "CEILING", "RCP"}},
      {"승강기", {"EVTR", "ELEVATOR", "LIFT"}},
      {"입면", {"ELEV", "ELEVATION"}},
      {"단면", {"SECT", "SECTION"}},
      {"상세", {"DETL", "DETAIL"}},
      {"치수", {"DIMS", "DIMN", "DIMENSION"}},
      {"문자", {"TEXT", "NOTE", "NOTES", "KEYN", "LABL", "LABEL"}},
      {"기호", {"SYMB", "SYMBOL", "LEGN", "LEGEND", "IDEN", "TAG", "NRTH"}},
      {"도곽", {"TTLB", "TITLEBLOCK", "BORDER", "SHEET"}},
      {"해치", {"PATT", "HTCH", "PATTERN"}},
      {"중심", {"CNTR", "CENTER", "CENTERLINE"}},
      {"축선", {"GRID", "AXIS"}},
      {"주석", {"ANNO", "ANNOTATION", "REVS", "NPLT", "REDL", "REFR"}},
      {"조명", {"LITE", "LIGHT", "LIGHTING", "LTG"}},
      {"전기", {"POWR", "POWER", "ELEC", "ELECTRICAL"}},
      {"통신", {"COMM", "TELE", "TCOM"}},
      {"공조", {"HVAC", "DUCT", "EXHS"}},
      {"배관", {"PIPE", "PIPING", "PLMB", "PLUMBING", "DOMW", "SANR", "STRM", "SEWR", "WATR"}},
      {"소방", {"SPRK", "SPRINKLER", "FIRE", "PROT", "ALRM", "FPRO"}},
      {"대지", {"SITE", "TOPO", "PROP"}},
      {"토목", {"ROAD", "PAVE", "CIVIL"}},
      {"조경", {"PLNT", "PLANT", "PLANTING", "LAND", "LNDS", "TREE", "TREES", "IRRG"}},
  };
  return rows;
}

// Major groups that only say which part of the drawing a layer belongs to;
// a modifier after them names what it holds (A-ANNO-DIMS, A-FLOR-STRS).
constexpr std::string_view kGenericMajors[] = {"ANNO", "FLOR"};

// Discipline designators and the group of a standard name whose major group
// is not one of the codes above.
constexpr std::pair<char, std::string_view> kDisciplines[] = {
    {'A', "건축"}, {'S', "구조"}, {'E', "전기"}, {'M', "기계"}, {'P', "배관"}, {'F', "소방"},
    {'C', "토목"}, {'L', "조경"}, {'I', "인테리어"}, {'T', "통신"}, {'Q', "장비"}, {'V', "대지"}};
// Designators that name no group of their own (general, contractor, other disciplines...).
constexpr std::string_view kOtherDisciplines = "GHORWXZDB";

// Korean words for the groups, besides the vocabulary's own keywords.
constexpr std::pair<std::string_view, std::string_view> kKoreanWords[] = {
    {"창호", "창"},         {"윈도우", "창"},       {"유리", "창"},     {"도어", "문"},     {"난간", "계단"},
    {"집기", "가구"},       {"그리드", "축선"},     {"텍스트", "문자"}, {"글자", "문자"},   {"주석", "주석"},
    {"조명", "조명"},       {"전등", "조명"},       {"전기", "전기"},   {"전력", "전기"},   {"콘센트", "전기"},
    {"통신", "통신"},       {"공조", "공조"},       {"덕트", "공조"},   {"환기", "공조"},   {"배관", "배관"},
    {"급수", "배관"},       {"배수", "배관"},       {"소방", "소방"},   {"스프링클러", "소방"}, {"천장", "천장"},
    {"천정", "천장"},       {"승강기", "승강기"},   {"엘리베이터", "승강기"}, {"장비", "장비"}, {"입면", "입면"},
    {"단면", "단면"},       {"대지", "대지"},       {"부지", "대지"},   {"토목", "토목"},   {"도로", "토목"},
    {"조경", "조경"},       {"식재", "조경"},       {"수목", "조경"},   {"구조", "구조"},   {"건축", "건축"},
    {"기계", "기계"},       {"설비", "기계"},       {"인테리어", "인테리어"}};

bool is_hangul(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view korean_label(const ConceptKeywords& row) {
  // The first Korean keyword becomes the label, recognised by a byte of 0x80 or more: the
  // dimension row gives 치수, past DIM and DIMENSION.
  for (auto k : row.keywords)
    if (std::any_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return k;
  return row.concept_name;
}

// Groups are stored as positions in labels: 0 to 27 are the concepts in table order, 28 (천장) to 46
// (인테리어) the groups added here.
struct Reading {
  std::vector<std::string_view> labels;
  std::unordered_map<std::string, std::size_t> codes;          // upper-case code -> group
  std::vector<std::pair<std::string, std::size_t>> korean;     // word -> group, longest words first
  std::unordered_map<char, std::size_t> disciplines;

  std::size_t index_of(std::string_view label) const {
    // An unlisted label gives labels.size(), which is no valid group, so a group named in the
    // tables must already be in labels, spelled the same.
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
  }

  Reading() {
    // Labels come first because index_of searches them while the other tables are filled.
    for (const auto& row : concept_keyword_table()) labels.push_back(korean_label(row));
    for (auto g : kSystemGroups) labels.push_back(g);
    for (const auto& row : code_rows())
      for (auto c : row.codes) codes.emplace(std::string(c), index_of(row.group));
    for (const auto& [letter, group] : kDisciplines) disciplines.emplace(letter, index_of(group));
    // The vocabulary's Korean keywords of two syllables or more, then the synonyms.
    const auto& table = concept_keyword_table();
    // One-syllable keywords such as 보 are left out because korean_group matches at the edge of a
    // longer run, where 정보 would be read as 보. As whole words they are still found by
    // first_concept_named.
    for (std::size_t i = 0; i < table.size(); ++i)
      for (auto k : table[i].keywords)
        if (text::scalar_count(k) >= 2 && static_cast<unsigned char>(k.front()) >= 0x80) korean.emplace_back(k, i);
    for (const auto& [word, group] : kKoreanWords) korean.emplace_back(word, index_of(group));
    // korean_group takes the first hit, so longer words must come first: 구조벽체 is read by 구조벽, not
    // by 구조 or 벽체. The stable sort keeps ties in insertion order: in 천장조명 both words are equally
    // long, and 조명 wins because it is listed earlier.
    std::stable_sort(korean.begin(), korean.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  // A code, or its plural ("LIGHTS", "BOXES").
  std::optional<std::size_t> code(std::string_view upper) const {
    if (auto it = codes.find(std::string(upper)); it != codes.end()) return it->second;
    for (std::string_view ending : {"S", "ES"}) {
      // At least three characters must remain before the ending: TAGS is read as TAG, while a
      // three-letter word is never cut.
      if (upper.size() > ending.size() + 2 && upper.ends_with(ending)) {
        auto stem = upper.substr(0, upper.size() - ending.size());
        if (auto it = codes.find(std::string(stem)); it != codes.end()) return it->second;
      }
    }
    return std::nullopt;
  }
};

const Reading& reading() {
  static const Reading r;
  return r;
}

// The ASCII parts of a name, upper case: runs of letters and runs of digits
// apart ("WALL01" is WALL and 01), everything else separating.
std::vector<std::string> ascii_parts(std::string_view name) {
  // Upper case lets the parts be compared directly with codes and designators. A change of kind
  // closes a part, so a-wall01 gives A, WALL and 01; Hangul bytes only separate.
  std::vector<std::string> out;
  std::string cur;
  int kind = 0;  // 1 letters, 2 digits
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (char c : name) {
    int k = is_ascii_letter(c) ? 1 : is_ascii_digit(c) ? 2 : 0;
    if (k != kind) flush();
    kind = k;
    if (k == 1) cur.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
    if (k == 2) cur.push_back(c);
  }
  flush();
  return out;
}

bool is_letters(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_letter); }

// A standard name: a designator, a major group of four letters, modifiers.
std::optional<std::size_t> standard_group(const std::vector<std::string>& parts) {
  const auto& r = reading();
  // Of a two-letter designator only the first letter is looked up, so AD counts as A.
  if (parts.size() < 2 || !is_letters(parts[0]) || parts[0].size() > 2) return std::nullopt;
  const char discipline = parts[0][0];
  const bool designator = r.disciplines.contains(discipline) || kOtherDisciplines.find(discipline) != std::string_view::npos;
  if (!designator) return std::nullopt;
  const std::string& major = parts[1];
  auto major_group = r.code(major);
  auto modifier = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 2; i < parts.size(); ++i)
      if (auto g = r.code(parts[i])) return g;
    return std::nullopt;
  };
  if (major_group) {
    // A generic major gives way to a modifier that is a code: A-ANNO-DIMS becomes 치수, while
    // A-WALL-PATT stays 벽. Without such a modifier the major's own group stands.
    if (std::find(std::begin(kGenericMajors), std::end(kGenericMajors), major) != std::end(kGenericMajors))
      if (auto g = modifier()) return g;
    return major_group;
  }
  // An unknown major must still have the standard's four letters, or a free name such as A-1 would
  // fall into the discipline's group.
  if (major.size() != 4 || !is_letters(major)) return std::nullopt;
  if (auto g = modifier()) return g;
  // The discipline is the last resort: E-XXXX gives 전기. G-XXXX gives nothing, as G has no group,
  // and is left to the looser readings.
  if (auto it = r.disciplines.find(discipline); it != r.disciplines.end()) return it->second;
  return std::nullopt;
}

std::optional<std::size_t> korean_group(std::string_view name) {
  const auto& r = reading();
  std::vector<std::string_view> runs;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t at = i;
    bool in = is_hangul(text::next_scalar(name, i));
    if (in && start == std::string_view::npos) start = at;
    if (!in && start != std::string_view::npos) {
      runs.push_back(name.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) runs.push_back(name.substr(start));
  // Runs are tried in name order, so a hit in an earlier run beats a longer word in a later one.
  for (auto run : runs)
    for (const auto& [word, group] : r.korean)
      if (run.starts_with(word) || run.ends_with(word)) return group;
  return std::nullopt;
}

}  // namespace

// A number from classification_group_of is an index into this list, which lives as long as the
// program.
const std::vector<std::string_view>& classification_group_labels() { return reading().labels; }

std::optional<std::size_t> classification_group_of(std::string_view name) {
  if (contains_invisible_format_chars(name)) return std::nullopt;
  const auto parts = ascii_parts(name);
  // The standard reading has to precede the vocabulary: A-WALL-DIM gives 벽 here, while the
  // vocabulary would pick dimension, the earlier row.
  if (auto g = standard_group(parts)) return g;
  // Free names: the vocabulary first, as the evidence reads them.
  if (const auto* row = first_concept_named(name))
    return static_cast<std::size_t>(row - concept_keyword_table().data());
  const auto& r = reading();
  // Catches what whole-word matching misses: WALL01 is one word to the vocabulary, but its part
  // WALL is a code and gives 벽.
  for (const auto& p : parts)
    if (is_letters(p))
      if (auto g = r.code(p)) return g;
  // Reached by compounds such as 실내조명, which is no keyword as a whole but ends with 조명. No value
  // means that no reading knew the name.
  return korean_group(name);
}

}  // namespace vq::agent
