#include "mcp/clients/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>

#include "mcp/clients/toml_edit.hpp"
#include "mcp/control/script_gate.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::mcp_clients {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kEntryName = "velqor-cad";
constexpr const char* kStdioArg = "--mcp-stdio";

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::status(p, ec);
  return !ec && stdfs::exists(st) && !stdfs::is_directory(st);
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

std::optional<stdfs::path> env_path(const char* name) {
  auto v = fs::env(name);
  if (!v || v->empty()) return std::nullopt;
  return stdfs::path(*v);
}

bool find_executable(const McpLaunchContext& ctx, const std::string& name) {
  for (auto& dir : ctx.path_dirs)
    for (auto suffix : {".exe", ".cmd", ""})
      if (is_file(dir / (name + suffix))) return true;
  if (name == "claude" && is_file(ctx.home / ".local/bin/claude.exe")) return true;
  if (ctx.appdata && is_file(*ctx.appdata / "npm" / (name + ".cmd"))) return true;
  return false;
}

std::string normalise_command(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '/' ? '\\' : c;
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return text::ascii_lower(out);
}

json::value read_json_config(const stdfs::path& p) {
  if (!is_file(p)) return json::object{};
  std::string err;
  auto bytes = fs::read_file(p, &err);
  if (!bytes) throw Error(path_text(p) + " 읽기 실패: " + err);
  std::string perr;
  auto v = text::is_valid_utf8(*bytes) ? json::try_parse(*bytes, &perr) : std::nullopt;
  if (!v) throw Error(path_text(p) + " JSON 파싱 실패: " + (perr.empty() ? "invalid UTF-8" : perr));
  return std::move(*v);
}

// The document text (empty for a missing file) after checking it parses.
std::string read_toml_config(const stdfs::path& p, toml::table* parsed) {
  if (!is_file(p)) return {};
  std::string err;
  auto bytes = fs::read_file(p, &err);
  if (!bytes) throw Error(path_text(p) + " 읽기 실패: " + err);
  try {
    auto t = toml::parse(*bytes, p.string());
    if (parsed) *parsed = std::move(t);
  } catch (const toml::parse_error& e) {
    throw Error(path_text(p) + " TOML 파싱 실패: " + std::string(e.description()));
  }
  return *bytes;
}

stdfs::path locate_codex_config(const McpLaunchContext& ctx) {
  auto home = ctx.codex_home ? *ctx.codex_home : ctx.home / ".codex";
  return home / "config.toml";
}

bool args_is_stdio(const json::value* args) {
  return args && args->is_array() && args->as_array().size() == 1 && args->as_array()[0].is_string() &&
         args->as_array()[0].as_string() == kStdioArg;
}

std::string errno_text() { return std::strerror(errno); }

// Writes bytes to a new file with the given mode.
void write_new_file(const stdfs::path& p, const std::string& bytes, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw Error(errno_text());
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = errno_text();
      ::close(fd);
      throw Error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = errno_text();
    ::close(fd);
    throw Error(e);
  }
  if (::close(fd) != 0) throw Error(errno_text());
}

void log_client_failure(const char* client, const std::string& why) {
  log::line(std::string("[mcp-integration] ") + client + " auto registration failed: " + why);
}

}  // namespace

json::object McpClientStatus::to_json() const {
  json::object o{{"client", client},
                 {"installed", installed},
                 {"registered", registered},
                 {"legacyRegistration", legacy_registration},
                 {"configPath", config_path}};
  o["lastSeenMs"] = last_seen_ms ? json::value(*last_seen_ms) : json::value(nullptr);
  return o;
}

bool same_launcher(std::string_view command, std::string_view launcher) {
  return normalise_command(command) == normalise_command(launcher);
}

McpLaunchContext resolve_mcp_launcher() {
  McpLaunchContext ctx;
  auto home = fs::env("USERPROFILE");
  if (!home) home = fs::env("HOME");
  if (!home) throw Error("사용자 홈 디렉터리를 찾을 수 없습니다.");
  ctx.home = *home;
  std::error_code ec;
  ctx.launcher = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("VELQOR Studio 실행 파일 경로를 찾지 못했습니다: " + ec.message());
  if (auto path = fs::env("PATH")) {
    // Linux layer: ':' separates the folders of PATH.
    std::size_t start = 0;
    for (;;) {
      auto colon = path->find(':', start);
      auto part = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!part.empty()) ctx.path_dirs.emplace_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (auto v = fs::env("APPDATA")) ctx.appdata = stdfs::path(*v);
  if (auto v = fs::env("LOCALAPPDATA")) ctx.local_appdata = stdfs::path(*v);
  ctx.codex_home = env_path("CODEX_HOME");
  return ctx;
}

McpClientStatus inspect_claude_code_registration(const McpLaunchContext& ctx) {
  auto path = ctx.home / ".claude.json";
  auto doc = read_json_config(path);
  const json::value* entry = nullptr;
  if (auto* o = doc.if_object())
    if (auto* servers = json::find(*o, "mcpServers"); servers && servers->is_object())
      entry = json::find(servers->as_object(), kEntryName);
  McpClientStatus st;
  st.client = "claude-code";
  if (entry && entry->is_object()) {
    auto& e = entry->as_object();
    auto command = json::get_string(e, "command");
    auto* type = json::find(e, "type");
    st.registered = command && same_launcher(*command, path_text(ctx.launcher)) && args_is_stdio(json::find(e, "args")) &&
                    (!type || !type->is_string() || type->as_string() == "stdio");
  }
  st.legacy_registration = entry && !st.registered;
  st.installed = is_file(path) || is_dir(ctx.home / ".claude") || find_executable(ctx, "claude");
  st.config_path = path_text(path);
  return st;
}

void register_claude_code(const McpLaunchContext& ctx) {
  auto path = ctx.home / ".claude.json";
  auto doc = read_json_config(path);
  if (!doc.is_object()) throw Error(path_text(path) + " 루트가 JSON 객체가 아닙니다.");
  auto& root = doc.as_object();
  if (!root.contains("mcpServers")) root["mcpServers"] = json::object{};
  auto& servers = root["mcpServers"];
  if (!servers.is_object()) throw Error("Claude Code mcpServers가 JSON 객체가 아닙니다.");
  json::object entry{{"type", "stdio"},
                     {"command", path_text(ctx.launcher)},
                     {"args", json::array{kStdioArg}}};
  // Assignment keeps an existing member's place and appends a new one.
  servers.as_object()[kEntryName] = std::move(entry);
  std::string text;
  try {
    text = json::write_pretty(doc);
  } catch (const std::exception& e) {
    throw Error(std::string("Claude Code 설정 직렬화 실패: ") + e.what());
  }
  write_config_with_backup(path, text);
}

McpClientStatus inspect_codex_registration(const McpLaunchContext& ctx) {
  auto path = locate_codex_config(ctx);
  toml::table doc;
  read_toml_config(path, &doc);
  McpClientStatus st;
  st.client = "codex";
  const toml::node* entry = nullptr;
  if (auto* servers = doc.get("mcp_servers"); servers && servers->is_table())
    entry = servers->as_table()->get(kEntryName);
  if (entry && entry->is_table()) {
    auto& e = *entry->as_table();
    auto command = e.get_as<std::string>("command");
    bool args_ok = false;
    if (auto* args = e.get_as<toml::array>("args"); args && args->size() == 1)
      if (auto* a0 = args->get_as<std::string>(0)) args_ok = **a0 == kStdioArg;
    st.registered = command && same_launcher(**command, path_text(ctx.launcher)) && args_ok;
  }
  st.legacy_registration = entry && !st.registered;
  st.installed = is_file(path) || is_dir(path.parent_path()) || find_executable(ctx, "codex") ||
                 (ctx.local_appdata && is_dir(*ctx.local_appdata / "OpenAI" / "Codex"));
  st.config_path = path_text(path);
  return st;
}

void register_codex(const McpLaunchContext& ctx) {
  auto path = locate_codex_config(ctx);
  auto original = read_toml_config(path, nullptr);
  CodexEntry entry;
  entry.command = path_text(ctx.launcher);
  auto edited = replace_codex_entry(original, entry);
  if (edited.index() == 1) throw Error("Codex 설정 직렬화 실패: " + std::get<1>(edited));
  write_config_with_backup(path, std::get<0>(edited));
}

json::object build_mcp_clients_report(const McpLaunchContext& ctx) {
  auto launcher = path_text(ctx.launcher);
  auto claude = inspect_claude_code_registration(ctx);
  auto codex = inspect_codex_registration(ctx);
  return json::object{{"launcherPath", launcher}, {"claudeCode", claude.to_json()}, {"codex", codex.to_json()}};
}

void write_config_with_backup(const stdfs::path& path, const std::string& bytes) {
  auto parent = path.parent_path();
  if (parent.empty()) throw Error(path_text(path) + " 상위 디렉터리가 없습니다.");
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw Error(path_text(parent) + " 생성 실패: " + ec.message());
  // The backup and the new file keep the original's mode (a new file is private).
  mode_t mode = 0600;
  if (is_file(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    auto backup = stdfs::path(path.string() + ".velqor-backup");
    auto content = fs::read_file(path);
    try {
      if (!content) throw Error(errno_text());
      auto tmp_backup = stdfs::path(backup.string() + "." + crypto::uuid_v4() + ".tmp");
      write_new_file(tmp_backup, *content, mode);
      stdfs::rename(tmp_backup, backup, ec);
      if (ec) {
        stdfs::remove(tmp_backup);
        throw Error(ec.message());
      }
    } catch (const std::exception& e) {
      throw Error(path_text(path) + " 백업 실패: " + e.what());
    }
  }
  auto tmp = stdfs::path(path.string() + ".velqor-" + crypto::uuid_v4() + ".tmp");
  try {
    write_new_file(tmp, bytes, mode);
  } catch (const std::exception& e) {
    throw Error(path_text(path) + " 임시 파일 쓰기 실패: " + e.what());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = errno_text();
    std::error_code ignored;
    stdfs::remove(tmp, ignored);
    throw Error(path_text(path) + " 원자적 교체 실패: " + e);
  }
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void auto_register_mcp_clients() {
  auto v = fs::env("VELQOR_MCP_AUTO_REGISTER");
  if (v && text::is_valid_utf8(*v) && text::iequals_ascii(text::trim(*v), "off")) return;
  McpLaunchContext ctx;
  try {
    ctx = resolve_mcp_launcher();
  } catch (const std::exception& e) {
    log::line(std::string("[mcp-integration] auto registration failed: ") + e.what());
    return;
  }
  struct Client {
    const char* name;
    McpClientStatus (*inspect)(const McpLaunchContext&);
    void (*reg)(const McpLaunchContext&);
  };
  for (auto c : {Client{"claude-code", inspect_claude_code_registration, register_claude_code},
                 Client{"codex", inspect_codex_registration, register_codex}}) {
    try {
      auto st = c.inspect(ctx);
      if (st.installed && !st.registered) c.reg(ctx);
    } catch (const std::exception& e) {
      log_client_failure(c.name, e.what());
    }
  }
}

}  // namespace vq::mcp_clients
