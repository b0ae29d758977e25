#pragma once
// The reg.exe stand-in (tests/support/fake_reg) with its hive in a TempEnv:
// the registry runner is pointed at it while this object lives. Tests lay out
// keys and values, script failures and read back the hive and every call.
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace vq::test {

class FakeReg {
 public:
  explicit FakeReg(TempEnv& env);

  // Creates a key (HKCU or HKEY_CURRENT_USER) with its missing ancestors.
  void add_key(const std::string& path);
  void set_value(const std::string& key, const std::string& name, const std::string& type, const std::string& data);
  // A value's data, or nothing when the key or the value is missing.
  std::optional<std::string> value(const std::string& key, const std::string& name) const;
  // Value names of a key, in the order they were first written.
  std::vector<std::string> value_names(const std::string& key) const;
  // Arguments of every run, oldest first.
  std::vector<std::vector<std::string>> calls() const;

  // An "add" of this value name fails with exit code 1.
  void fail_add(const std::string& value_name);
  // Every run hangs until it is killed.
  void hang();
  // Every run exits with the code and writes the text to stderr.
  void fail_every_run(int exit_code, const std::string& stderr_text);
  // Output in this code page (an ICU converter name), with Korean messages
  // when `korean`; the runner is told the same code page.
  void answer_in(const std::string& code_page, bool korean);

 private:
  json::object load() const;
  void save(const json::object& hive) const;

  TempEnv& env_;
  std::filesystem::path hive_;
};

}  // namespace vq::test
