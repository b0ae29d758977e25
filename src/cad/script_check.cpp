/*
 * Screens the script text inside a tool's parameters with plain substring searches and returns the
 * first refusal it reaches, or nothing. The language is settled first, from the parameters or else
 * from tool name and platform, because it later selects the pattern table. The code is then
 * lower-cased once, and two more forms are derived from that copy: one stripped of white space for
 * the loop marks, one with collapsed spacing for the forbidden patterns. An entry added to a table
 * therefore has to be written in the form its search runs on.
 */
#include "cad/script_check.hpp"

#include <array>
#include <vector>

#include "util/text.hpp"

namespace vq::cad {

namespace {

// Counted in Unicode scalars before trimming, so surrounding blanks count too: 16000 passes and
// 16001 is refused.
constexpr std::size_t kMaxCodeChars = 16000;

// Entries must be lower case, because they are searched for in lower-cased code and a capital
// letter could never match.
const std::vector<std::string_view> kCsharpPatterns = {
    "system.io.file", "file.write",    "file.delete", "filestream", "streamwriter", "fileinfo",
    "directory.",     "directoryinfo", "process.start", "httpclient", "webclient",  "tcpclient",
    "webrequest",     "environment.getenvironmentvariable", "assembly.load", "type.gettype", "reflection",
    "dllimport"};

// Searched in text with collapsed spacing, so an entry holds single spaces and none after "(". The
// closing space in "(open " keeps a longer name such as "(openfile" from matching.
const std::vector<std::string_view> kLispPatterns = {
    "(open ",           "(vl-file",           "(vl-directory",       "(startapp",
    "(shell",           "(command \"erase\"", "(command \"_.erase\"", "(command-s \"erase\"",
    "(command-s \"_.erase\"", "(vl-cmdf \"erase\"", "(vl-cmdf \"_.erase\"", "(command \"purge\"",
    "(command \"_.purge\"", "(command-s \"purge\"", "(command-s \"_.purge\"", "(vl-cmdf \"purge\"",
    "(vl-cmdf \"_.purge\"", "(entdel",           "vla-delete",          "vla-erase",
    "(ssdel",           "vlax-create-object", "getenv"};

const std::vector<std::string_view> kRubyPatterns = {"file.",     "dir.",     "io.",  "system(", "exec(",
                                                     "spawn(",    "%x(",      "`",    "net::http", "open-uri",
                                                     "env[",      "eval(",    "load ", "require "};

const std::vector<std::string_view> kRhinoPatterns = {"system.io.file", "process.start", "httpclient",
                                                      "webrequest", "environment.getenvironmentvariable",
                                                      "doc.objects.delete", "deleteobjects", "scriptcontext.sticky"};

// White space is gone from the text searched here: "while (true)" arrives as "while(true)" and
// "loop do" as "loopdo".
const std::array<std::string_view, 5> kLoopMarks = {"while(true)", "whiletrue", "for(;;)", "loopdo", "(whilet"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// The tool name outranks the platform: "autocad" with a tool named "run-ruby" gives "ruby". The
// final "unsupported" is then refused by language_fits, which has no such language.
std::string default_language(std::string_view platform, std::string_view tool_lower) {
  if (contains(tool_lower, "ruby")) return "ruby";
  if (contains(tool_lower, "lisp")) return "autolisp";
  if (platform == "sketchup") return "ruby";
  if (platform == "autocad" || platform == "zwcad" || platform == "gstarcad") return "autolisp";
  if (platform == "revit") return "csharp";
  if (platform == "rhino") return "rhino-api-command";
  return "unsupported";
}

// Tests tool name and platform in the same order as default_language; if the two drift apart, a
// language derived there could be refused here. Expects lang already trimmed and lower-cased.
bool language_fits(std::string_view platform, std::string_view tool_lower, std::string_view lang) {
  if (contains(tool_lower, "ruby")) return one_of(lang, {"ruby", "sketchup-ruby"});
  if (contains(tool_lower, "lisp")) return one_of(lang, {"lisp", "autolisp", "autocad-autolisp"});
  if (platform == "revit") return one_of(lang, {"c#", "csharp", "revit-csharp"});
  if (platform == "autocad" || platform == "zwcad" || platform == "gstarcad")
    return one_of(lang, {"lisp", "autolisp", "autocad-autolisp"});
  if (platform == "rhino") return one_of(lang, {"rhino", "rhinoscript", "rhino-api-command"});
  if (platform == "sketchup") return one_of(lang, {"ruby", "sketchup-ruby"});
  return false;
}

const std::vector<std::string_view>* pattern_table(std::string_view lang) {
  if (one_of(lang, {"c#", "csharp", "revit-csharp", "autocad-dotnet"})) return &kCsharpPatterns;
  if (one_of(lang, {"lisp", "autolisp", "autocad-autolisp"})) return &kLispPatterns;
  if (one_of(lang, {"ruby", "sketchup-ruby"})) return &kRubyPatterns;
  if (one_of(lang, {"rhino", "rhinoscript", "rhino-api-command"})) return &kRhinoPatterns;
  return nullptr;
}

std::string without_white_space(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = text::next_scalar(s, i);
    if (!text::is_white_space(cp)) out.append(s.substr(start, i - start));
  }
  return out;
}

// White-space runs as one space, and none right after "(", so that spacing
// cannot slip a call such as `( command  "erase"` past the patterns.
std::string with_spacing_collapsed(std::string_view s) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = text::next_scalar(s, i);
    if (text::is_white_space(cp)) {
      pending = true;
      continue;
    }
    // The space is written only once a visible character follows: `( command  "erase"` becomes
    // `(command "erase"`, and leading white space vanishes because out is still empty.
    if (pending && !out.empty() && out.back() != '(') out += ' ';
    pending = false;
    out.append(s.substr(start, i - start));
  }
  // A closing run still counts as one space, which lets an entry ending in a space, such as "load
  // ", match at the very end.
  if (pending && !out.empty() && out.back() != '(') out += ' ';
  return out;
}

}  // namespace

std::optional<std::string> check_cad_script_code(std::string_view platform, std::string_view tool_name,
                                                 const json::value& parameters) {
  if (!parameters.is_object()) return std::nullopt;
  auto& o = parameters.as_object();
  const json::value* code_v = json::find(o, "code");
  if (!code_v) code_v = json::find(o, "script");
  if (!code_v || !code_v->is_string()) return std::nullopt;
  std::string_view code(code_v->as_string().data(), code_v->as_string().size());

  auto tool_lower = text::ascii_lower(tool_name);
  const json::value* lang_v = json::find(o, "language");
  if (!lang_v) lang_v = json::find(o, "codeLanguage");
  std::string language = (lang_v && lang_v->is_string()) ? std::string(lang_v->as_string())
                                                          : default_language(platform, tool_lower);
  auto normalized = text::ascii_lower(text::trim(language));

  if (!language_fits(platform, tool_lower, normalized))
    return "생성 코드 언어가 플랫폼과 맞지 않습니다: platform=" + std::string(platform) + ", language=" + language;
  if (text::trim(code).empty() || text::scalar_count(code) > kMaxCodeChars)
    return std::string("생성 코드 크기가 허용 범위를 벗어났습니다");

  auto lower = text::ascii_lower(code);
  if (contains(lower, "../") || contains(lower, "..\\")) return std::string("생성 코드에 경로 탐색 패턴이 포함되어 있습니다");
  auto compact = without_white_space(lower);
  for (auto mark : kLoopMarks)
    if (contains(compact, mark)) return std::string("생성 코드에 제한 없는 반복문이 포함되어 있습니다");

  auto* table = pattern_table(normalized);
  // The languages language_fits accepts all have a table, so this answers only once one is added
  // there without a table.
  if (!table) return "지원하지 않는 생성 코드 언어입니다: " + normalized;
  auto spaced = with_spacing_collapsed(lower);
  for (auto pattern : *table)
    if (contains(spaced, pattern)) return "생성 코드에 금지된 패턴이 포함되어 있습니다: " + std::string(pattern);
  return std::nullopt;
}

}  // namespace vq::cad
