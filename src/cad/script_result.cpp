/*
 * Turns a pending script answer into its final result by polling for the file the plug-in writes.
 * The path is validated once, then a loop reads the file, parses it and either finishes, fails or
 * sleeps until the next try; success, failure and timeout each delete the file before leaving the
 * loop. Disk work goes through run_blocking rather than running in the coroutine itself. A file
 * that is missing or starts with an unknown line counts as not finished.
 */
#include "cad/script_result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/user_temp.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEntitiesPrefix = "entities_created=";

std::string errno_text(int e) { return std::strerror(e); }

bool applies(std::string_view platform, std::string_view tool, const json::value& result) {
  auto p = text::ascii_lower(platform);
  if (p != "autocad" && p != "gstarcad" && p != "zwcad") return false;
  if (!text::iequals_ascii(tool, "execute-script")) return false;
  if (!result.is_object()) return false;
  auto* pending = result.get_object().if_contains("pending");
  return pending && pending->is_bool() && pending->get_bool();
}

// An unsigned decimal with an optional "+"; anything else counts as 0.
std::uint64_t parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the sum would wrap silently. At n = 1844674407370955161 a
    // final 5 still fits (18446744073709551615), while a final 6 makes the bound one smaller and
    // gives 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Absolute, with no ".." component.
bool is_absolute_without_parent_steps(const stdfs::path& p) {
  if (!p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

std::string final_name(std::string_view raw) {
  auto slash = raw.find_last_of('/');
  return std::string(slash == std::string_view::npos ? raw : raw.substr(slash + 1));
}

}  // namespace

ScriptResultRead parse_script_result_text(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound includes content.size(), so empty text and text ending in a newline get one more
  // pass; it yields an empty line, which is dropped.
  while (start <= content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    auto line = text::trim(content.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  ScriptResultRead out;
  if (lines.empty()) return out;
  if (lines[0] == "SUCCESS") {
    std::optional<std::uint64_t> count;
    json::array output;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // The first count line wins, and later ones are dropped without reaching the output. The
      // lines SUCCESS, entities_created=3 and done give a count of 3 and the output ["done"].
      if (lines[i].starts_with(kEntitiesPrefix)) {
        if (!count) count = parse_count(text::trim(lines[i].substr(kEntitiesPrefix.size())));
      } else {
        output.emplace_back(lines[i]);
      }
    }
    out.kind = ScriptResultRead::Kind::finished;
    out.result["pendingResolved"] = true;
    out.result["status"] = "SUCCESS";
    out.result["createdCount"] = count.value_or(0);
    out.result["affectedCount"] = count.value_or(0);
    // Copied here before the next line moves output away; in the reverse order artifacts would get
    // a moved-from array.
    out.result["artifacts"] = output;
    out.result["output"] = std::move(output);
    return out;
  }
  if (lines[0] == "ERROR") {
    out.kind = ScriptResultRead::Kind::failed;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) out.error += '\n';
      out.error += lines[i];
    }
    if (out.error.empty()) out.error = "AutoCAD script failed without details";
  }
  // An unknown first line leaves kind at not_finished, so one caught half written, such as "SUCC",
  // leads to another poll instead of an error.
  return out;
}

// Goes from text checks to path checks and touches the disk last, so a malformed string is refused
// before a folder is resolved.
stdfs::path validate_script_result_path(const json::value& result, const std::optional<stdfs::path>& approved_dir) {
  const json::value* raw = result.is_object() ? result.get_object().if_contains("resultPath") : nullptr;
  if (!raw || !raw->is_string()) throw Error("AutoCAD script resultPath is missing");
  auto trimmed = text::trim(json::view(raw->get_string()));
  if (trimmed.empty() || text::scalar_count(trimmed) > 512 || text::has_control(trimmed))
    throw Error("AutoCAD script resultPath is invalid");
  stdfs::path path{std::string(trimmed)};
  if (!is_absolute_without_parent_steps(path)) throw Error("AutoCAD script resultPath must be an absolute temp file path");
  auto name = path.filename().string();
  if (name.empty() || name == ".") throw Error("AutoCAD script resultPath has no file name");
  // 14 is the length of prefix plus suffix (7 + 7), making "velqor_.result" the shortest name
  // accepted.
  if (name.size() < 14 || !name.starts_with("velqor_") || !name.ends_with(".result"))
    throw Error("AutoCAD script resultPath is not a VELQOR result file");
  auto parent = path.parent_path();
  if (parent.empty()) throw Error("AutoCAD script resultPath has no parent directory");
  stdfs::path temp;
  try {
    if (approved_dir) {
      std::error_code ec;
      temp = stdfs::canonical(*approved_dir, ec);
      if (ec) throw Error(ec.message());
    } else {
      temp = platform::ensure_user_temp_dir();
    }
  } catch (const Error& e) {
    throw Error(std::string("Unable to validate temp directory: ") + e.what());
  }
  std::error_code ec;
  // Resolving links here makes the comparison one of real folders, and it means the folder must
  // exist. Equality is exact, so a subfolder of the approved one is refused.
  auto canonical_parent = stdfs::canonical(parent, ec);
  if (ec) throw Error("Unable to validate AutoCAD script result directory: " + ec.message());
  if (canonical_parent != temp) throw Error("AutoCAD script resultPath is outside the approved temp directory");
  return canonical_parent / name;
}

ScriptResultRead read_script_result_file(const stdfs::path& path) {
  ScriptResultRead out;
  auto fail = [&](std::string text) {
    out.kind = ScriptResultRead::Kind::failed;
    out.error = std::move(text);
    return out;
  };
  // No links, and no waiting on a FIFO someone put there.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Not written yet, so the caller keeps polling. Other errors are final, among them the one
    // O_NOFOLLOW gives for a link.
    if (errno == ENOENT) return out;
    return fail("Unable to read AutoCAD script result metadata: " + errno_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor instead of the path, so type, owner and size belong to the very file
  // read below.
  if (::fstat(fd, &st) != 0) return fail("Unable to read AutoCAD script result metadata: " + errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail("Unable to read AutoCAD script result metadata: not a regular file owned by the current user");
  if (static_cast<std::uint64_t>(st.st_size) > kScriptResultMaxBytes) return fail("AutoCAD script result file is too large");
  std::string content;
  char buf[8192];
  while (content.size() <= kScriptResultMaxBytes) {
    // Asks for one byte past the limit at most: with 65536 bytes held, want is 1, and if that byte
    // arrives the size check after the loop refuses the file. This catches a file that grew after
    // fstat.
    auto want = std::min(sizeof buf, kScriptResultMaxBytes + 1 - content.size());
    auto n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Unable to read AutoCAD script result file: " + errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kScriptResultMaxBytes) return fail("AutoCAD script result file is too large");
  if (!text::is_valid_utf8(content))
    return fail("Unable to read AutoCAD script result file: stream did not contain valid UTF-8");
  return parse_script_result_text(content);
}

// Takes the path by value so that the coroutine frame owns it while the blocking job uses it by
// reference. Standard exceptions end here and so do not replace the error a caller is about to
// throw.
awaitable<void> remove_script_result_file(stdfs::path path) {
  try {
    co_await run_blocking([&path] {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::f("[cad] unable to remove script result file: {}", errno_text(errno));
    });
  } catch (const std::exception& e) {
    log::f("[cad] script result cleanup task failed: {}", e.what());
  }
}

awaitable<json::value> read_autocad_script_result(std::string platform, std::string tool, json::value result,
                                                  ScriptResultOptions options) {
  if (!applies(platform, tool, result)) co_return result;
  // Folder checks touch the disk, so they run on the blocking pool too.
  auto path = co_await run_blocking([&result, &options] {
    return validate_script_result_path(result, options.approved_dir);
  });
  const auto& provisional = result.get_object();
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    ScriptResultRead read;
    // Carries the error out of the handler, because co_await is not allowed inside a catch block
    // and the cleanup has to be awaited.
    std::optional<std::string> task_error;
    try {
      read = co_await run_blocking([&path] { return read_script_result_file(path); });
    } catch (const std::exception& e) {
      task_error = e.what();
    }
    if (task_error) {
      co_await remove_script_result_file(path);
      throw Error("AutoCAD script result reader failed: " + *task_error);
    }
    if (read.kind == ScriptResultRead::Kind::finished) {
      co_await remove_script_result_file(path);
      auto out = std::move(read.result);
      out["pending"] = false;
      if (auto* op = provisional.if_contains("operationName")) out["operationName"] = *op;
      out["resultFile"] = final_name(json::view(provisional.at("resultPath").get_string()));
      co_return out;
    }
    if (read.kind == ScriptResultRead::Kind::failed) {
      co_await remove_script_result_file(path);
      throw Error(read.error);
    }
    // Checked after a read, so even a zero timeout gets one attempt and a file found on the last
    // pass still counts.
    if (std::chrono::steady_clock::now() - started >= options.timeout) {
      co_await remove_script_result_file(path);
      throw Error("AutoCAD script result timed out before verification evidence was written");
    }
    co_await sleep_for(options.poll_interval);
  }
}

}  // namespace vq::agent
