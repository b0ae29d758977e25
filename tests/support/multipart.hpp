#pragma once
// Reads back a multipart/form-data body the fake back end received.
#include <optional>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"

namespace vq::test {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string body;
};

// The parts in the order they were sent. Fails the running test (and returns
// what it could read) when the request is not a well-formed multipart body.
std::vector<FormPart> read_multipart(const RecordedRequest& r);

// The part names joined by ",", e.g. "title,description,image".
std::string part_names(const std::vector<FormPart>& parts);
// The part of that name, or nothing.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace vq::test
