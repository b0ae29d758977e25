// Stands in for reg.exe in tests: keeps a hive in the JSON file named by
// VELQOR_FAKE_REG_HIVE and answers "query", "add" and "delete" in reg.exe's
// shape (CRLF lines, full HKEY_CURRENT_USER key lines, indented values). The
// same file scripts failures and receives every call's arguments.
//
// Hive: {"keys": [{"path": "...", "values": [{"name", "type", "data"}]}],
//        "failAdd": [value names], "hang": bool, "exitCode": n, "stderr": text,
//        "codePage": ICU converter name, "korean": bool, "calls": [[args]]}
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace json = vq::json;

namespace {

std::string hive_path() {
  const char* p = std::getenv("VELQOR_FAKE_REG_HIVE");
  return p ? p : "";
}

// A missing or empty file gives an empty hive; main then adds the "calls" and "keys" lists that
// the rest relies on.
json::object load() {
  std::ifstream f(hive_path(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto text = ss.str();
  if (text.empty()) return {};
  return json::parse(text).as_object();
}

void save(const json::object& hive) {
  std::ofstream f(hive_path(), std::ios::binary | std::ios::trunc);
  f << json::write(hive);
}

std::string text_of(const json::value& v) { return std::string(json::view(v.as_string())); }

// HKCU made HKEY_CURRENT_USER, trailing backslashes gone.
std::string canonical_key(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  for (auto [short_name, long_name] : {std::pair{"HKCU", "HKEY_CURRENT_USER"}, std::pair{"HKLM", "HKEY_LOCAL_MACHINE"}}) {
    std::string s(short_name);
    // The alias must be the whole first path part, in any letter case: hkcu\Software becomes
    // HKEY_CURRENT_USER\Software, while HKCUX\Software stays as it is. The size test comes first
    // so that key[s.size()] is read only when it exists.
    if (vq::text::iequals_ascii(key.substr(0, s.size()), s) && (key.size() == s.size() || key[s.size()] == '\\'))
      key = long_name + key.substr(s.size());
  }
  return key;
}

bool same_key(const std::string& a, const std::string& b) { return vq::text::iequals_ascii(a, b); }

// Key names compare without letter case, as the registry does.
bool below(const std::string& key, const std::string& parent) {
  // The backslash test stops a mere name prefix from counting: HKCU\Software is not below
  // HKCU\Soft. A key is not below itself, and something must follow the backslash, so query can
  // cut a child name after it.
  return key.size() > parent.size() + 1 && key[parent.size()] == '\\' &&
         vq::text::iequals_ascii(key.substr(0, parent.size()), parent);
}

// Collects both streams as UTF-8 during a run; flush converts them once at the end. It holds a
// reference to the hive, which must outlive it. not_found and done also return the exit code, so a
// verb can end with `return o.done()`.
struct Output {
  json::object& hive;
  std::string out, err;

  // Converts by way of UTF-16, which ICU converters work on. Without a codePage, or with a name
  // ICU can't open, the text stays UTF-8.
  std::string encoded(const std::string& utf8) const {
    auto cp = json::get_string(hive, "codePage");
    if (!cp || *cp == "UTF-8") return utf8;
    UErrorCode st = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(std::string(*cp).c_str(), &st);
    if (U_FAILURE(st)) return utf8;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this size is enough: "오류" is 6
    // bytes but 2 units.
    std::u16string wide(utf8.size() + 1, u'\0');
    int32_t n = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &n, utf8.data(), static_cast<int32_t>(utf8.size()), &st);
    std::string bytes(static_cast<std::size_t>(n) * 4 + 4, '\0');
    auto len = ucnv_fromUChars(conv, bytes.data(), static_cast<int32_t>(bytes.size()), wide.data(), n, &st);
    ucnv_close(conv);
    // The buffer was sized at 4 bytes a unit plus 4, so 2 units get 12 bytes; it is cut here to
    // the length the converter reported.
    bytes.resize(static_cast<std::size_t>(len));
    return bytes;
  }
  bool korean() const { return json::get_bool(hive, "korean").value_or(false); }
  int not_found() {
    err += korean() ? "오류: 지정된 레지스트리 키 또는 값을 찾을 수 없습니다.\r\n"
                    : "ERROR: The system was unable to find the specified registry key or value.\r\n";
    return 1;
  }
  int done() {
    out += korean() ? "작업을 완료했습니다.\r\n" : "The operation completed successfully.\r\n";
    return 0;
  }
  void flush() const {
    auto o = encoded(out), e = encoded(err);
    // Written by length, as a code page such as UTF-16 puts zero bytes into the text.
    std::fwrite(o.data(), 1, o.size(), stdout);
    std::fwrite(e.data(), 1, e.size(), stderr);
  }
};

// Returns the argument after the switch, so {"add", key, "/v", "Name"} gives "Name" for /v. The
// result is empty when the switch is absent or is the last argument.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (vq::text::iequals_ascii(args[i], name)) return args[i + 1];
  return "";
}

json::object* find_key(json::array& keys, const std::string& path) {
  for (auto& k : keys)
    if (same_key(text_of(k.as_object().at("path")), path)) return &k.as_object();
  return nullptr;
}

// A key also exists when only a descendant is stored, as the registry has no key without its
// parents. find_key can therefore return null for a key that exists, and query allows for that.
bool key_exists(json::array& keys, const std::string& path) {
  for (auto& k : keys) {
    auto p = text_of(k.as_object().at("path"));
    if (same_key(p, path) || below(p, path)) return true;
  }
  return false;
}

// Prints the key as the caller spelled it after canonical_key, then its values, then its direct
// subkeys. Stored keys are a flat list, so the subkeys are worked out from the longer paths.
int query(json::array& keys, const std::string& key, Output& o) {
  if (!key_exists(keys, key)) return o.not_found();
  o.out += "\r\n" + key + "\r\n";
  if (auto* k = find_key(keys, key))
    for (auto& v : k->at("values").as_array()) {
      auto& val = v.as_object();
      o.out += "    " + text_of(val.at("name")) + "    " + text_of(val.at("type")) + "    " + text_of(val.at("data")) + "\r\n";
    }
  o.out += "\r\n";
  std::vector<std::string> children;
  for (auto& k : keys) {
    auto p = text_of(k.as_object().at("path"));
    if (!below(p, key)) continue;
    auto rest = p.substr(key.size() + 1);
    // For the key ...\Software a stored ...\Software\Velqor\App leaves Velqor\App, of which only
    // Velqor is listed. Several keys below Velqor give that one line, in the spelling met first.
    auto child = rest.substr(0, rest.find('\\'));
    bool seen = false;
    for (auto& c : children) seen = seen || vq::text::iequals_ascii(c, child);
    if (!seen) children.push_back(child);
  }
  for (auto& c : children) o.out += key + "\\" + c + "\r\n";
  return 0;
}

int add(json::object& hive, json::array& keys, const std::string& key, const std::vector<std::string>& args,
        Output& o) {
  // Scripted failures are tested before the key is made, so a failed add leaves the keys
  // untouched. Unlike the registry names, failAdd names must match in letter case too.
  auto name = option(args, "/v");
  if (auto* fail = hive.if_contains("failAdd"))
    for (auto& n : fail->as_array())
      if (text_of(n) == name) {
        o.err += "ERROR: Access is denied.\r\n";
        return 1;
      }
  auto* k = find_key(keys, key);
  if (!k) {
    keys.push_back(json::object{{"path", key}, {"values", json::array{}}});
    // Taken after push_back, since growing the array can move its elements.
    k = &keys.back().as_object();
  }
  if (!name.empty()) {
    auto& values = k->at("values").as_array();
    json::object value{{"name", name}, {"type", option(args, "/t")}, {"data", option(args, "/d")}};
    bool replaced = false;
    for (auto& v : values)
      if (vq::text::iequals_ascii(text_of(v.as_object().at("name")), name)) {
        // Replaced in place, so the value keeps its position and value_names still shows the order
        // of first writing.
        v = value;
        replaced = true;
      }
    if (!replaced) values.push_back(value);
  }
  return o.done();
}

int remove_value(json::array& keys, const std::string& key, const std::vector<std::string>& args, Output& o) {
  auto name = option(args, "/v");
  auto* k = find_key(keys, key);
  if (!k) return o.not_found();
  auto& values = k->at("values").as_array();
  for (auto it = values.begin(); it != values.end(); ++it)
    if (vq::text::iequals_ascii(text_of(it->as_object().at("name")), name)) {
      // erase invalidates the iterator, so the function returns at once.
      values.erase(it);
      return o.done();
    }
  return o.not_found();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto hive = load();
  json::array call;
  for (auto& a : args) call.emplace_back(a);
  if (!hive.contains("calls")) hive["calls"] = json::array{};
  hive["calls"].as_array().push_back(call);
  if (!hive.contains("keys")) hive["keys"] = json::array{};
  // Saved before the hang and the scripted exit, so even a run that is killed or told to fail
  // leaves its arguments in "calls".
  save(hive);

  if (json::get_bool(hive, "hang").value_or(false)) std::this_thread::sleep_for(std::chrono::hours(1));
  Output o{hive, {}, {}};
  // The presence of exitCode decides, not its value: a scripted 0 also ends the run here, with the
  // stderr text and without touching the keys.
  if (auto code = json::get_int(hive, "exitCode")) {
    o.err += std::string(json::get_string(hive, "stderr").value_or("ERROR: Access is denied.")) + "\r\n";
    o.flush();
    return static_cast<int>(*code);
  }
  if (args.size() < 2) {
    o.err += "ERROR: Invalid syntax.\r\n";
    o.flush();
    return 1;
  }
  auto& keys = hive["keys"].as_array();
  auto verb = vq::text::ascii_lower(args[0]);
  auto key = canonical_key(args[1]);
  int rc = 1;
  if (verb == "query") rc = query(keys, key, o);
  else if (verb == "add") rc = add(hive, keys, key, args, o);
  else if (verb == "delete") rc = remove_value(keys, key, args, o);
  else o.err += "ERROR: Invalid syntax.\r\n";
  // A query changes no key, and its call was saved above.
  if (verb != "query") save(hive);
  o.flush();
  return rc;
}
