/*
 * Compresses and inflates gzip data in memory through zlib, appending the output to a string. A
 * stream is opened on construction, fed any number of pieces, then finished once, which closes it
 * and moves the bytes out. Both directions hand input to zlib in slices of at most 1 GiB and
 * collect output through a 64 KiB stack buffer. Failures leave as exceptions whose text comes from
 * one shared mapping of zlib's result codes.
 */
#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vq::gzip {

namespace {

// zlib counts in 32-bit units; larger inputs go in slices.
constexpr std::size_t kSlice = std::size_t(1) << 30;

// zlib's own message wins when it set one; the code is consulted only without it. Z_DATA_ERROR has
// no case and lands in the default text.
std::string zlib_cause(const z_stream& zs, int rc) {
  if (zs.msg) return zs.msg;
  switch (rc) {
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "unexpected end of file";
    case Z_STREAM_ERROR: return "invalid compression state";
    case Z_VERSION_ERROR: return "incompatible zlib version";
    default: return "corrupt deflate stream";
  }
}

}  // namespace

struct Writer::State {
  z_stream zs{};
  bool open = false;
  std::string out;

  // Runs deflate over the whole piece with the given flush.
  int pump(std::string_view piece, int flush) {
    char buf[1 << 16];
    do {
      std::size_t take = std::min(piece.size(), kSlice);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs.avail_in = static_cast<uInt>(take);
      piece.remove_prefix(take);
      // Chosen after the prefix is removed, so only the last slice carries the caller's flush.
      // With Z_FINISH on an earlier slice the stream would end before the rest was fed.
      const int f = piece.empty() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      // A full buffer may mean more output is waiting, so deflate runs until it leaves room. If
      // the output ended exactly at the buffer's edge, the extra call gives a harmless
      // Z_BUF_ERROR, which is why only Z_STREAM_ERROR stops here.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, f);
        if (rc == Z_STREAM_ERROR) return rc;
        out.append(buf, sizeof buf - zs.avail_out);
      } while (zs.avail_out == 0);
      if (f == Z_FINISH && rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
    } while (!piece.empty());
    return Z_OK;
  }
};

Writer::Writer() : s_(std::make_unique<State>()) {
  // windowBits 15 + 16 asks zlib for the gzip wrapper with its default bare header.
  int rc = deflateInit2(&s_->zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw CompressError(false, zlib_cause(s_->zs, rc));
  s_->open = true;
}

Writer::~Writer() {
  // finish() has already ended the stream when `open` is false; a stream abandoned or failed
  // midway is released here.
  if (s_->open) deflateEnd(&s_->zs);
}

void Writer::expect(std::uint64_t input) {
  if (!s_->open) return;
  std::uint64_t bound = 0;
  // deflateBound counts in 32-bit units: larger inputs are bounded slice by slice.
  for (std::uint64_t left = input; left > 0;) {
    const std::uint64_t take = std::min<std::uint64_t>(left, kSlice);
    bound += deflateBound(&s_->zs, static_cast<uLong>(take));
    left -= take;
  }
  // reserve() takes a total capacity, so what is already written is added to the bound.
  s_->out.reserve(static_cast<std::size_t>(s_->out.size() + bound));
}

void Writer::write(std::string_view piece) {
  if (!s_->open) throw CompressError(false, "stream already finished");
  if (piece.empty()) return;
  int rc = s_->pump(piece, Z_NO_FLUSH);
  if (rc != Z_OK) throw CompressError(false, zlib_cause(s_->zs, rc));
}

std::string Writer::finish() {
  if (!s_->open) throw CompressError(true, "stream already finished");
  int rc = s_->pump({}, Z_FINISH);
  if (rc != Z_OK) throw CompressError(true, zlib_cause(s_->zs, rc));
  deflateEnd(&s_->zs);
  s_->open = false;
  return std::move(s_->out);
}

std::string compress(std::string_view data) {
  Writer w;
  w.write(data);
  return w.finish();
}

std::string gunzip_capped(std::string_view gz, std::size_t max_out) {
  z_stream zs{};
  int rc = inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) throw Error(zlib_cause(zs, rc));
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  // One byte past the cap shows that it was exceeded; the largest size_t stays as it is, since
  // adding 1 would wrap to 0.
  const std::size_t limit = max_out == std::numeric_limits<std::size_t>::max() ? max_out : max_out + 1;
  std::string out;
  // The trailer's length (modulo 2^32) is only a hint for the first reservation.
  if (gz.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    std::uint32_t hint = t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t(t[3]) << 24);
    // The hint comes from the input, so the limit caps what it can reserve.
    out.reserve(std::min<std::size_t>(hint, limit));
  }
  char buf[1 << 16];
  while (out.size() < limit) {
    if (zs.avail_in == 0 && !gz.empty()) {
      std::size_t take = std::min(gz.size(), kSlice);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
      zs.avail_in = static_cast<uInt>(take);
      gz.remove_prefix(take);
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min(sizeof buf, limit - out.size()));
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, reinterpret_cast<char*>(zs.next_out) - buf);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && !gz.empty()) continue;  // next slice of input
    // Truncated input ends here: with no input left, inflate reports Z_BUF_ERROR.
    if (rc != Z_OK) throw Error(zlib_cause(zs, rc));
  }
  return out;
}

}  // namespace vq::gzip
