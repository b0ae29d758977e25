#include "support/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace vq::test {

namespace {

// Feeds `next(piece)` until it gives an empty piece; returns the gzip member.
template <typename Next>
std::string deflate_all(Next next) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buf[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    std::string_view piece = next();
    flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string gzip(std::string_view data) {
  bool given = false;
  return deflate_all([&]() -> std::string_view {
    if (given) return {};
    given = true;
    return data;
  });
}

std::string gzip_of_repeated(std::size_t n) {
  const std::string chunk(1 << 20, 'a');
  std::size_t left = n;
  return deflate_all([&]() -> std::string_view {
    std::size_t take = std::min(left, chunk.size());
    left -= take;
    return std::string_view(chunk).substr(0, take);
  });
}

}  // namespace vq::test
