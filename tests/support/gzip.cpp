/*
 * Feeds one reused 1 MiB piece to a gzip writer until n bytes have gone in.
 */
#include "support/gzip.hpp"

#include <algorithm>
#include <string_view>

#include "util/gzip.hpp"

namespace vq::test {

std::string gzip_of_repeated(std::size_t n) {
  const std::string piece(1 << 20, 'a');
  gzip::Writer w;
  for (std::size_t left = n; left > 0;) {
    // The last piece is cut short: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
    std::size_t take = std::min(left, piece.size());
    w.write(std::string_view(piece).substr(0, take));
    left -= take;
  }
  return w.finish();
}

}  // namespace vq::test
