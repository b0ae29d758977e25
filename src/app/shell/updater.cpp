/*
 * Asks an endpoint for a newer version and checks the package it names. check_for_update fills the
 * URL template, fetches the manifest and has read_update_manifest compare versions and pick the
 * entry for this machine. The resulting UpdateInfo goes to the front end through update_info_json
 * and to download_and_install, which fetches the package and checks its signature before refusing
 * to install. Both requests go through http_get. Being up to date is nullopt; failures are thrown
 * as Error.
 */
#include "app/shell/updater.hpp"

#include <sys/utsname.h>

#include "api/http.hpp"
#include "app/shell/minisign.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::shell {

std::string update_target() { return "linux"; }

// Maps the kernel's machine name to the names used in endpoints and manifest keys: "amd64" becomes
// "x86_64", and names without a rule pass unchanged. If uname fails, "x86_64" is assumed.
std::string update_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "x86_64";
  std::string m = u.machine;
  if (m == "amd64") return "x86_64";
  if (m == "arm64") return "aarch64";
  // Matches i386 to i686: four characters, 'i' first and "86" last.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "x86";
  // "arm64" has to be handled before this prefix test, or it would be reported as 32-bit "arm";
  // "armv7l" does end up here.
  if (m.starts_with("arm")) return "arm";
  return m;
}

std::string fill_update_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch,
                                 std::string_view current_version) {
  std::string out(tmpl);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // Stepping past the inserted text keeps a value that contains its own placeholder from being
    // replaced without end.
    for (std::size_t p = 0; (p = out.find(from, p)) != std::string::npos; p += to.size()) out.replace(p, from.size(), to);
  };
  replace_all("{{target}}", target);
  replace_all("{{arch}}", arch);
  replace_all("{{current_version}}", current_version);
  return out;
}

namespace {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  // The build suffix goes first because it may contain '-': "1.2.3+a-b" must not yield the
  // pre-release "b".
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    // At most 18 digits keeps the value below 10^18, so stoull cannot overflow and throw. The
    // digit check below rules out its other failure.
    if (part.empty() || part.size() > 18) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    *parts[i] = std::stoull(std::string(part));
    // The first two parts need a dot after them and the third must have none, which fixes the
    // count at three.
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      s.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  // Numbers decide from major to patch, and the first difference wins, so 1.10.0 is newer than
  // 1.9.9.
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release sorts before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  return cmp(va->pre, vb->pre);
}

std::optional<UpdateInfo> read_update_manifest(const json::value& manifest, std::string_view target_arch,
                                               std::string_view current_version) {
  if (!manifest.is_object()) throw Error("update manifest is not a JSON object");
  const auto& o = manifest.get_object();
  auto version = json::get_string(o, "version");
  if (!version) throw Error("update manifest has no version");
  auto cmp = compare_versions(*version, current_version);
  if (!cmp) throw Error("update manifest version is not a semantic version: " + std::string(*version));
  // An equal or older version ends here, before the platform and url are looked at, so such a
  // manifest may lack them without causing an error.
  if (*cmp <= 0) return std::nullopt;
  // `where` is the object that holds url and signature: the manifest itself in the flat form, or
  // the platform's entry when "platforms" exists. Version, date and notes are read from the top
  // level in both forms.
  const json::object* where = &o;
  if (auto* platforms = json::find(o, "platforms")) {
    if (!platforms->is_object()) throw Error("update manifest platforms is not an object");
    auto* entry = json::find(platforms->get_object(), target_arch);
    if (!entry || !entry->is_object()) throw Error("no update for platform " + std::string(target_arch));
    where = &entry->get_object();
  }
  // With "platforms" present, a top-level url or signature is not used as a fallback.
  auto url = json::get_string(*where, "url");
  auto signature = json::get_string(*where, "signature");
  if (!url || !signature) throw Error("update manifest has no url or signature");
  UpdateInfo info;
  info.current_version = current_version;
  info.version = *version;
  if (auto d = json::get_string(o, "pub_date")) info.date = *d;
  if (auto n = json::get_string(o, "notes")) info.body = *n;
  info.url = *url;
  info.signature = *signature;
  return info;
}

// The url and signature are left out of the record, and an empty date or body is sent as null.
json::value update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return nullptr;
  return json::object{{"available", true},
                      {"currentVersion", info->current_version},
                      {"version", info->version},
                      {"date", info->date.empty() ? json::value(nullptr) : json::value(info->date)},
                      {"body", info->body.empty() ? json::value(nullptr) : json::value(info->body)}};
}

namespace {

constexpr std::size_t kMaxManifest = 1024 * 1024;
constexpr std::size_t kMaxPackage = 512u * 1024 * 1024;

// Throws only when the request itself fails. An HTTP error status is returned like any other
// answer, so callers must check it. The client is created on first use and shared by later
// requests.
awaitable<api::HttpResponse> http_get(std::string url, std::chrono::seconds timeout, std::size_t max_body) {
  static const auto client = api::HttpClient::make(true);
  api::HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.max_body = max_body;
  auto r = co_await client->send(std::move(req));
  if (!r.ok()) throw Error(r.error);
  co_return std::move(r.response);
}

}  // namespace

awaitable<std::optional<UpdateInfo>> check_for_update(std::string endpoint_template, std::string current_version) {
  auto url = fill_update_endpoint(endpoint_template, update_target(), update_arch(), current_version);
  auto answer = co_await http_get(url, std::chrono::seconds(30), kMaxManifest);
  // 204 is the endpoint's way to say there is no update; it has no manifest to parse, so it is
  // handled before the general status check.
  if (answer.status == 204) co_return std::nullopt;
  if (answer.status < 200 || answer.status > 299)
    throw Error("update check failed (HTTP " + std::to_string(answer.status) + ")");
  auto manifest = json::parse(answer.body);
  // The key joins target and architecture, for example "linux-x86_64", and must match an entry
  // under "platforms".
  co_return read_update_manifest(manifest, update_target() + "-" + update_arch(), current_version);
}

awaitable<void> download_and_install(UpdateInfo info, std::string public_key_base64) {
  // The key is parsed first, so a malformed one fails before up to 512 MiB are downloaded.
  auto key = parse_minisign_key(public_key_base64);
  if (!key) throw Error("updater public key is malformed");
  auto answer = co_await http_get(info.url, std::chrono::seconds(600), kMaxPackage);
  if (answer.status < 200 || answer.status > 299)
    throw Error("update download failed (HTTP " + std::to_string(answer.status) + ")");
  // The signature is checked over the whole body held in memory. A package that passes still ends
  // in the throw below, so this coroutine does not complete normally.
  if (auto err = minisign_verify(*key, info.signature, answer.body)) throw Error("update signature rejected: " + *err);
  throw Error(std::string(kInstallUnsupported));
}

}  // namespace vq::shell
