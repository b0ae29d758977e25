#pragma once
// Valid canvas snapshots per platform and a small JSON-pointer editor, so a
// test case is one change away from a fixture that passes.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::test {

// A snapshot with cards, layers, selections, object evidence and spatial
// evidence that passes every check for `platform`.
json::value valid_canvas_fixture(std::string_view platform);

// Sets (or, with `erase`, removes) the member or element at a "/a/0/b"
// pointer; the parents must exist.
void set_at(json::value& root, std::string_view pointer, json::value v);
void erase_at(json::value& root, std::string_view pointer);

}  // namespace vq::test
