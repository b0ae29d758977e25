/*
 * Runs the check on generated script code over one table of platform, tool and parameters,
 * comparing the whole refusal text or its absence. The check first settles which language applies,
 * then looks at size, path patterns, endless loops and banned patterns, and reports a single
 * refusal. Rows with several faults pin down which one is reported, so reordering the checks
 * changes results here.
 */
#include <gtest/gtest.h>

#include "cad/script_check.hpp"

namespace vq::cad {
namespace {

// This text and kBanned are prefixes: the rows append the platform and language, or the pattern
// found. The other three are complete messages.
const std::string kFit = "생성 코드 언어가 플랫폼과 맞지 않습니다: ";
const std::string kSize = "생성 코드 크기가 허용 범위를 벗어났습니다";
const std::string kPath = "생성 코드에 경로 탐색 패턴이 포함되어 있습니다";
const std::string kLoop = "생성 코드에 제한 없는 반복문이 포함되어 있습니다";
const std::string kBanned = "생성 코드에 금지된 패턴이 포함되어 있습니다: ";

TEST(ScriptCheck, Table) {
  struct Case {
    std::string platform, tool;
    // A general JSON value, not an object, because one row passes an array, which holds no code to
    // check and is accepted.
    json::value params;
    // An empty optional means the code is accepted.
    std::optional<std::string> refusal;
  };
  // The character takes three bytes in UTF-8, so this string is 48000 bytes but 16000 characters.
  // It passes and one more character is refused, which shows that the limit counts characters.
  std::string korean16k;
  for (int i = 0; i < 16000; ++i) korean16k += "\xEA\xB0\x80";
  // Without a language field, the tool name can decide the language ahead of the platform:
  // "run-LISP" on revit is checked as LISP, so csharp is refused there. A given language is
  // trimmed and compared without case, yet the refusal quotes it as written. A row holding a
  // banned call, a parent path and an endless loop reports the path. Banned patterns are named in
  // lower case whatever the code's case. "require " ends in a space, so a comment ending in the
  // bare word passes, while a tab after it counts as that space.
  std::vector<Case> cases = {
      {"autocad", "execute-script", json::object{{"x", 1}}, {}},
      {"autocad", "execute-script", json::object{{"code", 5}, {"script", "(entdel x)"}}, {}},
      {"autocad", "execute-script", json::array{1}, {}},
      {"autocad", "execute-script", json::object{{"code", "(princ 1)"}}, {}},
      {"autocad", "execute-script", json::object{{"code", "x"}, {"language", "C#"}}, kFit + "platform=autocad, language=C#"},
      {"revit", "run", json::object{{"code", "var a = 1;"}, {"language", " CSharp "}}, {}},
      {"revit", "run", json::object{{"code", "var a = 1;"}, {"language", "c#"}}, {}},
      {"revit", "run", json::object{{"code", "var a = 1;"}, {"language", "cs"}}, kFit + "platform=revit, language=cs"},
      {"sketchup", "run", json::object{{"code", "x = 1"}, {"codeLanguage", "Ruby"}}, {}},
      {"sketchup", "run", json::object{{"code", "x = 1"}, {"language", 3}, {"codeLanguage", "python"}}, {}},
      {"rhino", "run", json::object{{"code", "x"}, {"language", "RhinoScript"}}, {}},
      {"rhino", "run", json::object{{"code", "x"}, {"language", "python"}}, kFit + "platform=rhino, language=python"},
      {"revit", "run-LISP", json::object{{"code", "(entdel e)"}}, kBanned + "(entdel"},
      {"revit", "run-LISP", json::object{{"code", "x"}, {"language", "csharp"}}, kFit + "platform=revit, language=csharp"},
      {"other", "run", json::object{{"code", "x"}}, kFit + "platform=other, language=unsupported"},
      {"other", "ruby-run", json::object{{"code", "x"}}, {}},
      {"autocad", "run", json::object{{"code", " \n\t "}}, kSize},
      {"autocad", "run", json::object{{"code", korean16k}}, {}},
      {"autocad", "run", json::object{{"code", korean16k + "\xEA\xB0\x80"}}, kSize},
      {"autocad", "run", json::object{{"code", "(entdel x) ..\\a while(true)"}}, kPath},
      {"autocad", "run", json::object{{"script", "../x"}}, kPath},
      {"revit", "run", json::object{{"code", "WHILE ( TRUE ) { }"}}, kLoop},
      {"autocad", "run", json::object{{"code", "(while t (princ))"}}, kLoop},
      {"sketchup", "run", json::object{{"code", "loop do\nend"}}, kLoop},
      {"revit", "run", json::object{{"code", "for (int i = 0; i < 3; i++) {}"}}, {}},
      {"autocad", "run", json::object{{"code", "(COMMAND \"_.ERASE\" ss \"\")"}}, kBanned + "(command \"_.erase\""},
      {"autocad", "run", json::object{{"code", "(command \"_erase\" ss \"\")"}}, {}},
      {"sketchup", "run", json::object{{"code", "x = `ls`"}}, kBanned + "`"},
      {"sketchup", "run", json::object{{"code", "x = 1 # require"}}, {}},
      {"sketchup", "run", json::object{{"code", "require 'x'"}}, kBanned + "require "},
      {"revit", "run", json::object{{"code", "Process.Start(x); Directory.CreateDirectory(p);"}}, kBanned + "directory."},
      {"rhino", "run", json::object{{"code", "doc.Objects.Delete(id)"}}, kBanned + "doc.objects.delete"},
      // Spacing does not hide a pattern: runs count as one space, none after "(".
      {"autocad", "run", json::object{{"code", "(command  \"erase\" ss \"\")"}}, kBanned + "(command \"erase\""},
      {"autocad", "run", json::object{{"code", "( command \"erase\" ss \"\")"}}, kBanned + "(command \"erase\""},
      {"autocad", "run", json::object{{"code", "(\tCommand-S\r\n \"_.Purge\")"}}, kBanned + "(command-s \"_.purge\""},
      {"autocad", "run", json::object{{"code", "(vl-cmdf\u3000\"erase\")"}}, kBanned + "(vl-cmdf \"erase\""},
      {"autocad", "run", json::object{{"code", "(open\n\"f\" \"w\")"}}, kBanned + "(open "},
      {"autocad", "run", json::object{{"code", "(  entdel e)"}}, kBanned + "(entdel"},
      {"autocad", "run", json::object{{"code", "(command \"_erase\") ( princ )"}}, {}},
      // The table's order still decides which pattern is named.
      {"autocad", "run", json::object{{"code", "(entdel e) ( command   \"purge\")"}}, kBanned + "(command \"purge\""},
      {"sketchup", "run", json::object{{"code", "require\t'x'"}}, kBanned + "require "},
  };
  for (auto& c : cases) {
    auto r = check_cad_script_code(c.platform, c.tool, c.params);
    // The parameters are printed because many rows share the same platform and tool.
    EXPECT_EQ(r, c.refusal) << c.platform << " " << c.tool << " " << json::write(c.params);
  }
}

}  // namespace
}  // namespace vq::cad
