/*
 * Takes the program that answers for reg.exe and its code page from the environment, refusing when
 * no program is set.
 */
#include "platform/registry.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::platform {

std::string build_reg_exe_path() {
  auto program = fs::env_nonempty("VELQOR_REG_PROGRAM");
  if (!program) throw Error("reg 프로그램이 설정되지 않았습니다");
  return *program;
}

std::string reg_output_code_page() { return fs::env_nonempty("VELQOR_REG_CODEPAGE").value_or("UTF-8"); }

}  // namespace vq::platform
