/*
 * Splits a recorded multipart/form-data request into its parts, so tests can check the names, file
 * names, types and bytes that were sent. read_multipart takes the boundary from the Content-Type
 * header and walks the body from delimiter to delimiter; the other two helpers work on the vector
 * it returns. Bad input is reported through gtest as a non-fatal failure, so the caller still gets
 * the parts read up to then.
 */
#include "support/multipart.hpp"

#include <gtest/gtest.h>

namespace vq::test {

namespace {

// The value of `key="..."` in a Content-Disposition line.
std::optional<std::string> quoted_param(std::string_view line, std::string_view key) {
  // The leading "; " keeps a search for name from matching inside filename="...".
  std::string needle = "; " + std::string(key) + "=\"";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + needle.size();
  auto end = line.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

}  // namespace

std::vector<FormPart> read_multipart(const RecordedRequest& r) {
  std::vector<FormPart> parts;
  auto type = r.header("content-type").value_or("");
  auto b = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || b == std::string::npos) {
    ADD_FAILURE() << "not a multipart body: " << type;
    return parts;
  }
  // The rest of the header is taken, so boundary has to be its last parameter.
  std::string boundary = type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::string_view body = r.body;
  if (!body.starts_with(delimiter)) {
    ADD_FAILURE() << "body does not open with its boundary";
    return parts;
  }
  std::size_t pos = delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    auto next = body.find("\r\n" + delimiter, pos);
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) break;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      auto line = head.substr(line_start, line_end - line_start);
      if (line.starts_with("Content-Disposition: form-data")) {
        part.name = quoted_param(line, "name").value_or("");
        // Stays empty for a plain field, which tells it apart from a file sent with an empty name.
        part.filename = quoted_param(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        part.content_type = std::string(line.substr(14));
      }
      line_start = line_end + 2;
    }
    part.body = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // Skips the CRLF and the delimiter, so pos stands where the loop looks for "--" or a line
    // break.
    pos = next + 2 + delimiter.size();
  }
  ADD_FAILURE() << "malformed multipart body after " << parts.size() << " parts";
  return parts;
}

std::string part_names(const std::vector<FormPart>& parts) {
  std::string names;
  for (const auto& p : parts) {
    if (!names.empty()) names.push_back(',');
    names += p.name;
  }
  return names;
}

// Points into parts, so the result lasts as long as that vector is left unchanged; with duplicate
// names the first wins.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace vq::test
