#include "mcp/clients/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <functional>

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
constexpr int kReplaceAttempts = 3;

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

bool is_executable(const stdfs::path& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

// Linux layer: programs are plain executables (no ".exe" or ".cmd"), and
// file names compare with their letter case.
bool find_executable(const McpLaunchContext& ctx, const std::string& name) {
  for (auto& dir : ctx.path_dirs)
    if (is_executable(dir / name)) return true;
  return name == "claude" && is_executable(ctx.home / ".local/bin/claude");
}

std::string normalise_command(std::string_view s) {
  std::string out(s);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::function<void(const stdfs::path&)> g_config_check_hook;
std::function<void(const stdfs::path&)> g_config_read_hook;

// Whether the file still holds what was read: same presence, size, time and digest.
bool still_as_read(const stdfs::path& p, const ConfigFile& read) {
  if (g_config_check_hook) g_config_check_hook(p);
  if (!read.bytes) return !is_file(p);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uintmax_t>(st.st_size) != read.size ||
      std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != read.mtime_ns)
    return false;
  auto now = fs::read_file(p);
  return now && crypto::sha256_hex(*now) == read.digest;
}

json::value parse_json_config(const stdfs::path& p, const ConfigFile& file) {
  if (!file.bytes) return json::object{};
  std::string perr;
  auto v = text::is_valid_utf8(*file.bytes) ? json::try_parse(*file.bytes, &perr) : std::nullopt;
  if (!v) throw Error(path_text(p) + " JSON 파싱 실패: " + (perr.empty() ? "invalid UTF-8" : perr));
  return std::move(*v);
}

void parse_toml_config(const stdfs::path& p, const ConfigFile& file, toml::table* parsed) {
  if (!file.bytes) return;
  try {
    auto t = toml::parse(*file.bytes, p.string());
    if (parsed) *parsed = std::move(t);
  } catch (const toml::parse_error& e) {
    throw Error(path_text(p) + " TOML 파싱 실패: " + std::string(e.description()));
  }
}

json::value read_json_config(const stdfs::path& p) { return parse_json_config(p, read_config_file(p)); }

// The document text (empty for a missing file) after checking it parses.
std::string read_toml_config(const stdfs::path& p, toml::table* parsed) {
  auto file = read_config_file(p);
  parse_toml_config(p, file, parsed);
  return file.bytes.value_or("");
}

// Rewrites a client's configuration file from what it holds now. When that
// program writes the file in the meantime, the edit starts again from its new
// content; a file that keeps changing is left alone, so no write of theirs is lost.
void replace_config(const stdfs::path& path, const std::function<std::string(const ConfigFile&)>& edit) {
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    auto file = read_config_file(path);
    if (write_config_with_backup(path, edit(file), &file)) return;
  }
  log::line("[mcp-integration] " + path_text(path) + " kept changing while being registered; left as it is");
  throw Error(path_text(path) + " 파일이 등록 중에 계속 바뀌어 그대로 두었습니다.");
}

stdfs::path locate_codex_config(const McpLaunchContext& ctx) {
  auto home = ctx.codex_home ? *ctx.codex_home : ctx.home / ".codex";
  return home / "config.toml";
}

bool args_is_stdio(const json::value* args) {
  return args && args->is_array() && args->as_array().size() == 1 && args->as_array()[0].is_string() &&
         args->as_array()[0].as_string() == kStdioArg;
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
  replace_config(path, [&](const ConfigFile& file) {
    auto doc = parse_json_config(path, file);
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
    try {
      return json::write_pretty(doc);
    } catch (const std::exception& e) {
      throw Error(std::string("Claude Code 설정 직렬화 실패: ") + e.what());
    }
  });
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
  replace_config(path, [&](const ConfigFile& file) {
    parse_toml_config(path, file, nullptr);
    CodexEntry entry;
    entry.command = path_text(ctx.launcher);
    auto edited = replace_codex_entry(file.bytes.value_or(""), entry);
    if (edited.index() == 1) throw Error("Codex 설정 직렬화 실패: " + std::get<1>(edited));
    return std::get<0>(std::move(edited));
  });
}

json::object build_mcp_clients_report(const McpLaunchContext& ctx) {
  auto launcher = path_text(ctx.launcher);
  auto claude = inspect_claude_code_registration(ctx);
  auto codex = inspect_codex_registration(ctx);
  return json::object{{"launcherPath", launcher}, {"claudeCode", claude.to_json()}, {"codex", codex.to_json()}};
}

ConfigFile read_config_file(const stdfs::path& p) {
  if (g_config_read_hook) g_config_read_hook(p);
  ConfigFile out;
  if (!is_file(p)) return out;
  struct stat st {};
  std::string err;
  if (::stat(p.c_str(), &st) != 0) err = std::strerror(errno);
  auto bytes = err.empty() ? fs::read_file(p, &err) : std::nullopt;
  if (!bytes) throw Error(path_text(p) + " 읽기 실패: " + err);
  out.size = static_cast<std::uintmax_t>(st.st_size);
  out.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.mode = st.st_mode & 07777;
  out.digest = crypto::sha256_hex(*bytes);
  out.bytes = std::move(bytes);
  return out;
}

bool write_config_with_backup(const stdfs::path& path, const std::string& bytes, const ConfigFile* read) {
  auto parent = path.parent_path();
  if (parent.empty()) throw Error(path_text(path) + " 상위 디렉터리가 없습니다.");
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw Error(path_text(parent) + " 생성 실패: " + ec.message());
  ConfigFile now;
  if (!read) {
    now = read_config_file(path);
    read = &now;
  }
  auto os_text = [](const std::exception& e) {
    auto* w = dynamic_cast<const fs::WriteError*>(&e);
    return w ? std::string(std::strerror(w->code())) : std::string(e.what());
  };
  // The backup holds what was read and, like the new file, keeps the
  // original's mode (a new file is private).
  const unsigned mode = read->bytes ? read->mode : 0600;
  if (read->bytes) {
    try {
      fs::atomic_write(stdfs::path(path.string() + ".velqor-backup"), *read->bytes, mode);
    } catch (const std::exception& e) {
      throw Error(path_text(path) + " 백업 실패: " + os_text(e));
    }
  }
  try {
    fs::WriteOptions options{mode, false, [&] { return still_as_read(path, *read); }};
    return fs::atomic_write(path, bytes, options);
  } catch (const fs::WriteError& e) {
    auto what = e.stage() == fs::WriteStage::temporary ? " 임시 파일 쓰기 실패: " : " 원자적 교체 실패: ";
    throw Error(path_text(path) + what + std::strerror(e.code()));
  }
}

void set_config_check_hook(std::function<void(const stdfs::path&)> hook) { g_config_check_hook = std::move(hook); }
void set_config_read_hook(std::function<void(const stdfs::path&)> hook) { g_config_read_hook = std::move(hook); }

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
