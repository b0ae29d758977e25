#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

// Opened by name at first use: the same library as the linked one, and the
// loader's own words when a library or a function is missing.
TEST(SharedLibrary, OpensByNameAndSaysWhatIsMissing) {
  platform::SharedLibrary zlib("libz.so.1");
  auto* version = zlib.fn<decltype(zlibVersion)>("zlibVersion");
  EXPECT_EQ(version, &zlibVersion) << "a second copy of the library was loaded";
  EXPECT_STREQ(version(), ZLIB_VERSION);

  try {
    (void)zlib.fn<decltype(zlibVersion)>("no_such_function");
    ADD_FAILURE() << "a missing function was found";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_function"), std::string::npos) << e.what();
  }
  try {
    platform::SharedLibrary missing("libvelqor-no-such-library.so.9");
    ADD_FAILURE() << "a missing library was opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("libvelqor-no-such-library.so.9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vq
