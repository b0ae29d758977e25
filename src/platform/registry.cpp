/*
 * Runs reg.exe through run_captured and returns its exit code with both output streams as UTF-8.
 * run_reg asks build_reg_exe_path for the program and reg_output_code_page for the encoding, then
 * hands each stream to decode_reg_output, which converts by way of UTF-16. Each failed ICU step
 * falls back to lossy UTF-8 instead of losing the output.
 */
#include "platform/registry.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "platform/child_process.hpp"
#include "util/text.hpp"

namespace vq::platform {

std::string windows_reg_exe_path(const std::optional<std::string>& system_root) {
  std::string root = system_root ? *system_root : std::string("C:\\Windows");
  // D:\Win becomes D:\Win\System32\reg.exe, and a root that already ends in a separator gets no
  // second one.
  if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
  return root + "System32\\reg.exe";
}

std::string decode_reg_output(std::string_view bytes, std::string_view code_page) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(std::string(code_page).c_str(), &st),
                                                          &ucnv_close);
  if (U_FAILURE(st) || !conv) return text::lossy_utf8(bytes);
  // Substitutes U+FFFD for bytes the code page has no character for.
  std::u16string wide(bytes.size() * 2 + 1, u'\0');
  st = U_ZERO_ERROR;
  auto n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                         static_cast<int32_t>(bytes.size()), &st);
  if (U_FAILURE(st)) return text::lossy_utf8(bytes);
  // One UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair needs 4 for its two units),
  // so n * 3 bytes and a terminator fit.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t len = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return text::lossy_utf8(bytes);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

RegRun run_reg(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ChildCommand command;
  command.program = build_reg_exe_path();
  command.args = args;
  auto captured = run_captured(command, limit);
  auto code_page = reg_output_code_page();
  return RegRun{captured.exit_code, decode_reg_output(captured.out, code_page),
                decode_reg_output(captured.err, code_page)};
}

}  // namespace vq::platform
