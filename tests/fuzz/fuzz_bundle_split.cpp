// libFuzzer target: any bytes through the bundle split, which ends in chunks
// within every limit or in one of its own texts, and accepts exactly the JSON
// that the program's reader accepts. Seeds: corpus/bundle_split/.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/bundle_split.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace {

constexpr std::string_view kParseFailed = "분할 번들 파싱 실패: ";

// Every text the split may end with (those ending in ": " are prefixes).
constexpr std::string_view kTexts[] = {
    "분할 번들 루트가 객체가 아닙니다",
    "meshes must be an array",
    "planarFaces must be an array",
    "curves must be an array",
    "points must be an array",
    "hatches must be an array",
    "texts must be an array",
    "semanticObjects must be an array",
    "every semanticObject must have a non-empty string id",
    "duplicate semanticObject id: ",
    "메시 번들의 정의 중첩 깊이가 64를 초과합니다",
    "메시 번들에 순환 정의 참조가 있습니다",
    "원본 인스턴스 하나가 CAD의 확장 작업 안전 한도를 초과합니다",
    "원본 인스턴스 하나가 CAD의 JSON 분할 안전 한도를 초과합니다",
    "정의 데이터만으로 128MB 압축 해제 한도를 초과합니다",
    "분할 번들이 CAD의 JSON 복잡도 한도를 초과합니다",
    "원본 객체 하나가 CAD의 분할 안전 한도를 초과합니다",
    "분할 번들은 최대 64개까지 가져올 수 있습니다",
    "분할 번들의 전체 압축 해제 크기가 256MB를 초과합니다",
    "semanticObject가 여러 청크에 중복되었습니다: ",
};

bool known(std::string_view text) {
  for (auto t : kTexts)
    if (t.ends_with(": ") ? text.starts_with(t) : text == t) return true;
  return false;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string reader_error;
  const bool json = vq::json::try_parse(text, &reader_error).has_value();
  std::vector<std::string> chunks;
  try {
    chunks = vq::transfer::split_mesh_bundle(text);
  } catch (const vq::Error& e) {
    std::string_view message = e.what();
    if (message.starts_with(kParseFailed)) {
      if (json || message.substr(kParseFailed.size()) != reader_error) std::abort();
    } else if (!json || !known(message)) {
      std::abort();
    }
    return 0;
  }
  if (!json) std::abort();
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) {
    total += chunk.size();
    auto parsed = vq::json::try_parse(chunk);
    if (!parsed || !parsed->is_object() || chunk.size() > vq::transfer::kMaxChunkBytes ||
        vq::transfer::json_node_count(*parsed) > vq::transfer::chunk_node_budget(chunk.size()))
      std::abort();
  }
  if (chunks.empty() || chunks.size() > 64 || total > vq::transfer::kMaxSplitInputBytes) std::abort();
  return 0;
}
