#include "support/fake_reg.hpp"

#include "util/text.hpp"

namespace vq::test {

namespace {

std::string canonical(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // substr(4) keeps the backslash: HKCU\Software becomes HKEY_CURRENT_USER\Software, the form in
  // which the program looks keys up.
  if (key.starts_with("HKCU\\")) key = "HKEY_CURRENT_USER" + key.substr(4);
  return key;
}

std::string text_of(const json::value& v) { return std::string(json::view(v.as_string())); }

// The result points into `hive`, so it is good only while that object lives and its key list is
// unchanged. Null when the hive has no such key.
const json::object* find_key(const json::object& hive, const std::string& path) {
  auto* keys = hive.if_contains("keys");
  if (!keys) return nullptr;
  for (auto& k : keys->as_array())
    if (text::iequals_ascii(text_of(k.as_object().at("path")), canonical(path))) return &k.as_object();
  return nullptr;
}

}  // namespace

FakeReg::FakeReg(TempEnv& env) : env_(env), hive_(env.root() / "fake-reg-hive.json") {
  save(json::object{{"keys", json::array{}}, {"calls", json::array{}}});
  env_.set("VELQOR_FAKE_REG_HIVE", hive_.string());
  env_.set("VELQOR_REG_PROGRAM", VELQOR_FAKE_REG_PROGRAM);
  env_.set("VELQOR_REG_CODEPAGE", std::nullopt);
}

json::object FakeReg::load() const { return json::parse(read_text(hive_)).as_object(); }

void FakeReg::save(const json::object& hive) const { write_text(hive_, json::write(hive)); }

// Stores just the named key, and nothing if it is there already. Ancestors get no entry of their
// own: the program counts a key as existing when a stored key lies below it.
void FakeReg::add_key(const std::string& path) {
  auto hive = load();
  if (!find_key(hive, path))
    hive["keys"].as_array().push_back(json::object{{"path", canonical(path)}, {"values", json::array{}}});
  save(hive);
}

void FakeReg::set_value(const std::string& key, const std::string& name, const std::string& type,
                        const std::string& data) {
  add_key(key);
  // Loaded after add_key, which saves its own copy; a hive loaded earlier would lack a key that
  // was just made.
  auto hive = load();
  for (auto& k : hive["keys"].as_array()) {
    auto& o = k.as_object();
    if (!text::iequals_ascii(text_of(o.at("path")), canonical(key))) continue;
    o["values"].as_array().push_back(json::object{{"name", name}, {"type", type}, {"data", data}});
  }
  save(hive);
}

std::optional<std::string> FakeReg::value(const std::string& key, const std::string& name) const {
  auto hive = load();
  auto* k = find_key(hive, key);
  if (!k) return std::nullopt;
  for (auto& v : k->at("values").as_array())
    if (text::iequals_ascii(text_of(v.as_object().at("name")), name)) return text_of(v.as_object().at("data"));
  return std::nullopt;
}

std::vector<std::string> FakeReg::value_names(const std::string& key) const {
  auto hive = load();
  std::vector<std::string> names;
  if (auto* k = find_key(hive, key))
    for (auto& v : k->at("values").as_array()) names.push_back(text_of(v.as_object().at("name")));
  return names;
}

std::vector<std::vector<std::string>> FakeReg::calls() const {
  std::vector<std::vector<std::string>> out;
  auto hive = load();
  for (auto& c : hive.at("calls").as_array()) {
    std::vector<std::string> args;
    for (auto& a : c.as_array()) args.push_back(text_of(a));
    out.push_back(std::move(args));
  }
  return out;
}

void FakeReg::fail_add(const std::string& value_name) {
  auto hive = load();
  // The list is made on first use, so repeated calls add up and several names can fail.
  if (!hive.contains("failAdd")) hive["failAdd"] = json::array{};
  hive["failAdd"].as_array().emplace_back(value_name);
  save(hive);
}

void FakeReg::hang() {
  auto hive = load();
  hive["hang"] = true;
  save(hive);
}

// The runs still show up in calls(), because the program saves its arguments before it looks at
// exitCode.
void FakeReg::fail_every_run(int exit_code, const std::string& stderr_text) {
  auto hive = load();
  hive["exitCode"] = exit_code;
  hive["stderr"] = stderr_text;
  save(hive);
}

// The hive tells the program how to encode its output and the variable tells the runner how to
// decode it, so both are set from the same name.
void FakeReg::answer_in(const std::string& code_page, bool korean) {
  auto hive = load();
  hive["codePage"] = code_page;
  hive["korean"] = korean;
  save(hive);
  env_.set("VELQOR_REG_CODEPAGE", code_page);
}

}  // namespace vq::test
