#pragma once
// reg.exe, the only way the plug-in installers touch the registry. Each run
// is bounded: a reg.exe that hangs would hold the install task for good. Its
// output is written in the console's code page (CP949 on Korean Windows), so
// it is decoded from there unless it is already valid UTF-8.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

inline constexpr std::chrono::milliseconds kRegRunLimit{30'000};

// The reg.exe of a Windows folder: <SystemRoot or C:\Windows>\System32\reg.exe.
std::string windows_reg_exe_path(const std::optional<std::string>& system_root);

// The program that answers for reg.exe. Windows: windows_reg_exe_path of
// SystemRoot. The Linux layer has no registry: the program is the setting
// VELQOR_REG_PROGRAM, and unset a run cannot start.
std::string build_reg_exe_path();

// The code page reg.exe writes its output in, as an ICU converter name.
// Windows: the console's output code page. Linux layer: VELQOR_REG_CODEPAGE,
// UTF-8 when unset.
std::string reg_output_code_page();

// Bytes as UTF-8: unchanged when they are valid UTF-8, else converted from
// the code page (invalid bytes replaced); an unknown code page leaves the
// bytes to UTF-8 with replacement.
std::string decode_reg_output(std::string_view bytes, std::string_view code_page);

struct RegRun {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string out;               // decoded to UTF-8
  std::string err;
  bool succeeded() const { return exit_code == 0; }
};

// Runs reg with the arguments and waits for it. Throws vq::Error with the
// system's text when it cannot be started, and with the time-out text when
// it gives no answer within the limit (it is killed then).
RegRun run_reg(const std::vector<std::string>& args, std::chrono::milliseconds limit = kRegRunLimit);

}  // namespace vq::platform
