#include "mcp/clients/toml_edit.hpp"

#include <toml++/toml.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace vq::mcp_clients {

namespace {

constexpr const char* kServers = "mcp_servers";
constexpr const char* kEntry = "velqor-cad";

// One statement of the document: a table header, a key/value pair, or a
// run of blank and comment lines. [begin, end) covers whole lines.
struct Statement {
  enum Kind { Trivia, Header, KeyValue } kind = Trivia;
  std::size_t begin = 0, end = 0;
  std::vector<std::string> path;  // header path, or the key path
  std::size_t value_begin = 0, value_end = 0;  // key/value: the value's text
};

class Scanner {
 public:
  explicit Scanner(const std::string& s) : s_(s) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    while (i_ < s_.size()) {
      std::size_t line_start = i_;
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '#') {
        skip_to_line_end();
        out.push_back(Statement{Statement::Trivia, line_start, i_, {}, 0, 0});
        continue;
      }
      Statement st;
      st.begin = line_start;
      if (s_[i_] == '[') {
        st.kind = Statement::Header;
        ++i_;
        if (peek() == '[') ++i_;
        st.path = key_path();
        skip_blanks();
        expect(']');
        if (peek() == ']') ++i_;
      } else {
        st.kind = Statement::KeyValue;
        st.path = key_path();
        skip_blanks();
        expect('=');
        skip_blanks();
        st.value_begin = i_;
        value();
        st.value_end = i_;
      }
      skip_to_line_end();
      st.end = i_;
      out.push_back(std::move(st));
    }
    return out;
  }

  // Splits the members of an inline table spanning [b, e) into raw texts.
  std::vector<std::pair<std::vector<std::string>, std::string>> inline_members(std::size_t b, std::size_t e) {
    std::vector<std::pair<std::vector<std::string>, std::string>> out;
    i_ = b + 1;  // after '{'
    for (;;) {
      skip_ws_and_comments();
      if (i_ >= e || peek() == '}') break;
      std::size_t start = i_;
      auto path = key_path();
      skip_blanks();
      expect('=');
      skip_blanks();
      value();
      out.emplace_back(std::move(path), s_.substr(start, i_ - start));
      skip_ws_and_comments();
      if (peek() == ',') ++i_;
    }
    return out;
  }

 private:
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void fail() { throw std::runtime_error("unexpected text at byte " + std::to_string(i_)); }
  void expect(char c) {
    if (peek() != c) fail();
    ++i_;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        break;
      }
      ++i_;
    }
    if (i_ < s_.size()) ++i_;
  }
  void skip_ws_and_comments() {
    for (;;) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }
  std::string basic_string() {
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        char n = peek(1);
        i_ += 2;
        switch (n) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          default: out += '\\'; out += n;  // \u escapes are compared as written
        }
        continue;
      }
      out += s_[i_++];
    }
    expect('"');
    return out;
  }
  std::string literal_string() {
    ++i_;
    auto end = s_.find('\'', i_);
    if (end == std::string::npos) fail();
    std::string out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return out;
  }
  std::vector<std::string> key_path() {
    std::vector<std::string> path;
    for (;;) {
      skip_blanks();
      char c = peek();
      if (c == '"') {
        path.push_back(basic_string());
      } else if (c == '\'') {
        path.push_back(literal_string());
      } else {
        std::size_t start = i_;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-') ++i_;
        if (i_ == start) fail();
        path.push_back(s_.substr(start, i_ - start));
      }
      skip_blanks();
      if (peek() != '.') return path;
      ++i_;
    }
  }
  void multiline(char q) {
    i_ += 3;
    for (;;) {
      if (i_ >= s_.size()) fail();
      if (q == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q && peek(1) == q && peek(2) == q) {
        i_ += 3;
        while (peek() == q) ++i_;  // up to two quotes may close the content
        return;
      }
      ++i_;
    }
  }
  void value() {
    char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) return multiline(c);
      if (c == '"') basic_string();
      else literal_string();
      return;
    }
    if (c == '[' || c == '{') {
      char close = c == '[' ? ']' : '}';
      ++i_;
      for (;;) {
        skip_ws_and_comments();
        if (peek() == close) {
          ++i_;
          return;
        }
        if (i_ >= s_.size()) fail();
        if (c == '{') {
          key_path();
          skip_blanks();
          expect('=');
          skip_blanks();
        }
        value();
        skip_ws_and_comments();
        if (peek() == ',') ++i_;
      }
    }
    // A scalar: up to a separator, a comment or the line end.
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != '#' && s_[i_] != '\n' &&
           s_[i_] != '\r')
      ++i_;
    // Trailing blanks of a scalar belong to the separator, not the value.
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

std::string toml_string(const std::string& v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string entry_block(const CodexEntry& e, const std::string& nl) {
  return "[mcp_servers.velqor-cad]" + nl + "command = " + toml_string(e.command) + nl + "args = [" +
         toml_string(e.args0) + "]" + nl + "startup_timeout_sec = " + std::to_string(e.startup_timeout_sec) + nl +
         "tool_timeout_sec = " + std::to_string(e.tool_timeout_sec) + nl;
}

// Both documents hold the same things once mcp_servers.velqor-cad is set aside.
bool same_elsewhere(toml::table a, toml::table b) {
  for (auto* t : {&a, &b}) {
    if (auto* servers = (*t)[kServers].as_table()) {
      servers->erase(kEntry);
      if (servers->empty()) t->erase(kServers);
    }
  }
  return a == b;
}

}  // namespace

std::variant<std::string, std::string> replace_codex_entry(const std::string& original, const CodexEntry& entry) {
  toml::table before;
  try {
    before = toml::parse(original);
  } catch (const toml::parse_error& e) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::string(e.description()));
  }
  const std::string nl = original.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::vector<std::string> entry_path{kServers, kEntry};
  const std::vector<std::string> servers_path{kServers};

  std::string out;
  std::string appended;  // goes to the end of the document
  bool placed = false;
  bool servers_table_exists = false;
  try {
    Scanner scanner(original);
    auto sts = scanner.statements();
    std::vector<std::string> section;  // the current header path
    bool in_entry_section = false;
    for (std::size_t k = 0; k < sts.size(); ++k) {
      auto& st = sts[k];
      std::string text = original.substr(st.begin, st.end - st.begin);
      if (st.kind == Statement::Header) {
        section = st.path;
        in_entry_section = starts_with(section, entry_path);
        if (section == servers_path) servers_table_exists = true;
        if (in_entry_section) {
          if (!placed) {
            out += entry_block(entry, nl);
            placed = true;
          }
          continue;
        }
        out += text;
        continue;
      }
      if (st.kind == Statement::Trivia) {
        if (in_entry_section) {
          // Comments inside the old entry go with it; those right before the
          // next header stay.
          bool only_trivia_until_header = true;
          for (std::size_t j = k + 1; j < sts.size() && sts[j].kind != Statement::Header; ++j)
            if (sts[j].kind == Statement::KeyValue) only_trivia_until_header = false;
          if (!only_trivia_until_header) continue;
        }
        out += text;
        continue;
      }
      // A key/value pair: its full path.
      std::vector<std::string> full = section;
      full.insert(full.end(), st.path.begin(), st.path.end());
      if (in_entry_section || starts_with(full, entry_path)) continue;
      if (full == servers_path) {
        // mcp_servers written as a value: it becomes a standard table that
        // keeps the other servers of an inline table.
        std::string members;
        if (original[st.value_begin] == '{') {
          Scanner inner(original);
          for (auto& [path, raw] : inner.inline_members(st.value_begin, st.value_end))
            if (!(path.size() >= 1 && path[0] == kEntry)) members += raw + nl;
        }
        appended += "[mcp_servers]" + nl + members;
        servers_table_exists = true;
        continue;
      }
      out += text;
    }
  } catch (const std::exception& e) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::string(e.what()));
  }
  if (!placed) {
    bool servers_defined = servers_table_exists || before.contains(kServers);
    if (!servers_defined) appended = "[mcp_servers]" + nl + appended;
    appended += entry_block(entry, nl);
    if (!out.empty() && out.back() != '\n') out += nl;
    if (!out.empty() && !(out.size() >= 2 * nl.size() && out.compare(out.size() - 2 * nl.size(), 2 * nl.size(), nl + nl) == 0))
      out += nl;
    out += appended;
  } else if (!appended.empty()) {
    if (!out.empty() && out.back() != '\n') out += nl;
    out += nl + appended;
  }

  toml::table after;
  try {
    after = toml::parse(out);
  } catch (const toml::parse_error& e) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::string(e.description()));
  }
  auto* got = after.at_path("mcp_servers.velqor-cad").as_table();
  bool entry_ok = got && got->get_as<std::string>("command") && **got->get_as<std::string>("command") == entry.command;
  if (!entry_ok || !same_elsewhere(before, after))
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  std::string("edited document does not match the original"));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

}  // namespace vq::mcp_clients
