#include <gtest/gtest.h>

#include "util/url.hpp"

namespace vq::url {
namespace {

TEST(FormEncode, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b/c", "a+b%2Fc"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"x=1&y", "x%3D1%26y"},
      {"한", "%ED%95%9C"},
      {std::string_view("\0\n\xff", 3), "%00%0A%FF"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

}  // namespace
}  // namespace vq::url
