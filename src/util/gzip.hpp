#pragma once
// Gzip (RFC 1952) in memory: one writer and one capped inflate, so every
// compressed bundle, chunk and envelope goes through the same code.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vq::gzip {

// Two bytes or more beginning with 1F 8B.
inline bool has_magic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

// The compressor's failure: what() is the cause; finishing() tells whether it
// happened while the stream was finished rather than while it was written.
class CompressError : public Error {
 public:
  CompressError(bool finishing, const std::string& cause) : Error(cause), finishing_(finishing) {}
  bool finishing() const { return finishing_; }

 private:
  bool finishing_;
};

// One gzip member at deflate level 1 with a bare header (no name, comment or
// extra field), written piece by piece.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for the most that `input` bytes still to come can compress to:
  // reserved, never written unless used, so the output is not copied as it
  // grows.
  void expect(std::uint64_t input);
  // Compresses a piece; throws CompressError (not finishing).
  void write(std::string_view piece);
  // Ends the stream and hands over the bytes; throws CompressError (finishing).
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The whole input as one member.
std::string compress(std::string_view data);

// Inflates one gzip stream, producing at most max_out + 1 bytes (so a caller
// can tell "exactly the limit" from "over it"). Throws vq::Error with the
// decompressor's cause.
std::string gunzip_capped(std::string_view gz, std::size_t max_out);

}  // namespace vq::gzip
