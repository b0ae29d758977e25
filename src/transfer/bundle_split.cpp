/*
 * Cuts one bundle's JSON text into several chunk documents by copying byte spans of the input,
 * never by building a tree. `Splitter::run` reads the root once into tables of offsets and views,
 * joins collection records into groups, links semantic objects to the ids they reference, and
 * measures the documents that chunks start from. If expanding the instances would weigh too much,
 * it first writes chunks with a planned share of instances, then packs the groups into further
 * chunks. Each step reads tables filled by earlier ones, so their order is fixed, and the input
 * must outlive the splitter. Free functions below unpack gzip input, check written semantic
 * objects against the source and compare JSON values.
 */
#include "transfer/bundle_split.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "transfer/bundle_scan.hpp"
#include "transfer/targets.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"

namespace vq::transfer {

namespace {

using scan::add_sat;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr const char* kInflateFailed = "압축 해제 실패: ";
constexpr const char* kInflatedTooLarge = "메시 번들이 전체 압축 해제 한도를 초과합니다";
constexpr const char* kParseFailed = "분할 번들 파싱 실패: ";
constexpr const char* kRootNotObject = "분할 번들 루트가 객체가 아닙니다";
constexpr const char* kSemanticNotArray = "semanticObjects must be an array";
constexpr const char* kSemanticWithoutId = "every semanticObject must have a non-empty string id";
constexpr const char* kSemanticDuplicate = "duplicate semanticObject id: ";
constexpr const char* kNestingTooDeep = "메시 번들의 정의 중첩 깊이가 64를 초과합니다";
constexpr const char* kCycle = "메시 번들에 순환 정의 참조가 있습니다";
constexpr const char* kInstanceTooHeavy = "원본 인스턴스 하나가 CAD의 확장 작업 안전 한도를 초과합니다";
constexpr const char* kInstanceChunkTooLarge = "원본 인스턴스 하나가 CAD의 JSON 분할 안전 한도를 초과합니다";
constexpr const char* kDefinitionsTooLarge = "정의 데이터만으로 128MB 압축 해제 한도를 초과합니다";
constexpr const char* kTooComplex = "분할 번들이 CAD의 JSON 복잡도 한도를 초과합니다";
constexpr const char* kGroupTooLarge = "원본 객체 하나가 CAD의 분할 안전 한도를 초과합니다";
constexpr const char* kTotalOverflow = "분할 번들의 전체 크기가 오버플로했습니다";
constexpr const char* kChunkTooLarge = "분할 결과가 안전 한도를 초과했습니다";
constexpr const char* kVerifyParse = "분할 semanticObject 검증 파싱 실패: ";
constexpr const char* kVerifyNoArray = "분할 결과가 semanticObjects 배열을 보존하지 않았습니다";
constexpr const char* kVerifyNoId = "분할 semanticObject에 유효한 문자열 id가 없습니다";
constexpr const char* kVerifyUnknown = "분할 결과에 알 수 없는 semanticObject가 있습니다: ";
constexpr const char* kVerifyChanged = "분할 중 semanticObject가 변경되었습니다: ";
constexpr const char* kVerifyDuplicate = "semanticObject가 여러 청크에 중복되었습니다: ";

// The position in this list is the collection number `k` used for `records_`, for the top bits of
// `items_` and as the reference kind in `place_id`, so it must stay in step with `kKinds`.
// `form_groups` and `read_records` also test for 0 (meshes) and 1 (planarFaces) by number.
constexpr std::string_view kCollections[6] = {"meshes", "planarFaces", "curves", "points", "hatches", "texts"};
// Semantic reference kinds by the collection they name; 6 is `instances`.
constexpr std::string_view kKinds[7] = {"mesh", "planarFace", "curve", "point", "hatch", "text", "instance"};
constexpr int kInstanceKind = 6;
// Stands for "no group", "no definition" and "no chunk yet" alike, and is the ceiling of
// `clamp32`.
constexpr u32 kNone = std::numeric_limits<u32>::max();

// Saturates instead of wrapping: 4294967301 becomes 4294967295, not 5.
u32 clamp32(u64 v) { return v > kNone ? kNone : static_cast<u32>(v); }

enum class Role { other, collection, definitions, instances, semantic };

// The key is held as a span of the raw token, quotes included, so that chunks repeat it exactly as
// the input spells it, while `name` is used for matching.
struct RootMember {
  std::string_view name;  // decoded
  u64 key_off = 0;
  u64 key_len = 0;
  Role role = Role::other;
  int collection = -1;
  scan::ValueStats value;
};

// One element of a collection, held as its place in the input. `compact` is what it adds to a
// chunk, because white space between tokens is dropped when it is written.
struct Record {
  u64 off = 0;
  u32 len = 0;
  u32 compact = 0;
  u32 nodes = 0;
  u32 group = kNone;  // the source key while reading, the group after grouping
  std::string_view id;  // data() is null: no text `id`
};

struct Definition {
  std::string_view name;
  u64 key_off = 0;
  u64 key_len = 0;
  scan::ValueStats value;
  // A half-open range in `nested_`. Ids are stored rather than indices because a definition may
  // name one that is read later or not at all.
  u32 nested_begin = 0, nested_end = 0;  // text definitionIds of its nested instances
};

struct SemanticObject {
  scan::ValueStats value;
  std::string_view id;
  // A half-open range in `semantic_refs_`, and in the parallel `refs_`. With an empty range no
  // slot leads to the object, so `take_kept` puts it in no chunk.
  u32 ref_begin = 0, ref_end = 0;  // its references, none when one is malformed
};

struct Instance {
  scan::ValueStats value;
  std::string_view id;
  std::string_view definition;  // data() is null: no text definitionId
};

struct SlotKey {
  int kind;
  std::string_view id;
};

// A finished or planned chunk document.
struct Chunk {
  // A skeleton carries `definitions` and `instances` whole, a base has both empty, and a plan has
  // just those of one `Plan`. Plan chunks keep the group range 0 to 0, so their collections are
  // empty.
  enum class Kind { skeleton, base, plan } kind = Kind::base;
  std::size_t plan = 0;
  std::size_t group_begin = 0, group_end = 0;
  std::vector<u32> kept;  // semantic objects that stay, in bundle order
  // Must equal the written size to the byte; `write` throws when it does not.
  u64 length = 0;         // with the semantic objects filtered
};

// `definition_weight` sums the full weight of every listed definition, so a nested one counts by
// itself and again inside its parent. If A weighs 10 alone and nests B of weight 5, A is
// remembered as 15 and the two together add 20.
struct Plan {
  std::vector<u32> definitions;  // indices, document order once closed
  std::vector<u32> instances;
  u64 definition_weight = 0;
  u64 instance_weight = 0;
};

[[noreturn]] void fail(const std::string& text) { throw Error(text); }

void check_semantic_array(const SemanticIndex& index, std::string_view array, std::vector<std::uint8_t>& seen);

// Good for a single `run`: the tables are filled once and the result is moved out.
class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {}

  std::vector<std::string> run() {
    read();
    check_collections();
    // From here on `Record::group` holds a group number; until now it held the number of a source
    // key.
    form_groups();
    build_semantic_index();
    measure_documents();
    // The order of the two calls matters: `needs_instance_split` fills `remembered_`, which
    // `plan_instances` reads without checking. Packing comes last because it numbers its chunks on
    // from those already in `out_`.
    bool split_instances = needs_instance_split() && plan_instances();
    pack(split_instances);
    for (const auto& c : out_)
      if (c.size() > kMaxChunkBytes) fail(kChunkTooLarge);
    // The chunks' semantic objects, read back where they were written.
    if (!index_.entries.empty()) {
      // One counter per semantic object, shared by all chunks, so that an object written into two
      // of them is noticed. An object that no chunk kept is accepted. `regions_` holds (offset,
      // length) pairs.
      std::vector<std::uint8_t> seen(index_.entries.size(), 0);
      for (std::size_t i = 0; i < out_.size(); ++i)
        check_semantic_array(index_, std::string_view(out_[i]).substr(regions_[i].first, regions_[i].second), seen);
    }
    return std::move(out_);
  }

 private:
  // ---- reading -------------------------------------------------------------------------------

  void read() {
    // Decoded names and ids that contained escapes live in the member arena, not in this local
    // reader, so the tables may point at them after it is gone.
    scan::Reader r(text_, arena_);
    try {
      // A root of another kind has been scanned to its end by now, so `[1,` is reported as a parse
      // failure and only a well-formed `[1]` as a wrong root. The `Error` thrown here passes the
      // handler below, which catches `SyntaxError` alone.
      if (!r.at_object_root()) fail(kRootNotObject);
      r.each_member(true, [&](std::string_view name, u64 at, u64 length) { read_root_member(r, name, at, length); });
      r.skip_ws();
      if (!r.at_end()) throw scan::SyntaxError{};
    } catch (const scan::SyntaxError&) {
      // `SyntaxError` carries no details, so the text goes to the JSON reader for its message.
      fail(kParseFailed + scan::reader_message(text_));
    }
  }

  void read_root_member(scan::Reader& r, std::string_view name, u64 key_off, u64 key_len) {
    RootMember m;
    m.name = name;
    m.key_off = key_off;
    m.key_len = key_len;
    for (int k = 0; k < 6; ++k)
      if (m.name == kCollections[k]) m.role = Role::collection, m.collection = k;
    if (m.name == "definitions") m.role = Role::definitions;
    if (m.name == "instances") m.role = Role::instances;
    if (m.name == "semanticObjects") m.role = Role::semantic;

    // The first byte picks between the detailed reading and a plain scan. A value of the wrong
    // kind is accepted here and judged later: `check_collections` and `build_semantic_index`
    // refuse it, `needs_instance_split` merely declines to split.
    const char c = r.peek();
    switch (m.role) {
      case Role::collection:
        // A repeated member must start from empty tables, or records of the replaced value would
        // be written too. Source keys left over from it do no harm: they only leave unused entries
        // in `source_group`.
        records_[m.collection].clear();
        if (m.collection == 1) fallbacks_.clear();
        m.value = c == '[' ? read_records(r, m.collection) : r.scan_value(1);
        break;
      case Role::definitions:
        definitions_.clear();
        nested_.clear();
        definition_index_.clear();
        m.value = c == '{' ? read_definitions(r) : r.scan_value(1);
        break;
      case Role::instances:
        instances_.clear();
        m.value = c == '[' ? read_instances(r) : r.scan_value(1);
        break;
      case Role::semantic:
        semantic_spans_.clear();
        semantic_refs_.clear();
        m.value = c == '[' ? read_semantic(r) : r.scan_value(1);
        break;
      case Role::other: m.value = r.scan_value(1, scan::classify_name(m.name)); break;
    }
    // A repeated member replaces the earlier value in its place, as the reader does.
    auto [at, added] = root_index_.try_emplace(m.name, root_.size());
    // Just the value is replaced. Position and key spelling stay those of the first occurrence,
    // and the role is equal because the name is.
    if (added)
      root_.push_back(m);
    else
      root_[*at].value = m.value;
  }

  // Reads the array (or object) at the cursor, calling `each` for every
  // element (member), which returns the values it held.
  template <typename Each>
  scan::ValueStats read_container(scan::Reader& r, Each each) {
    // `weight` stays 0 here; `read_semantic` sets it afterwards. As an example of the sums, `[ 1,
    // 2 ]` has length 8, holds 3 bytes of white space, and so gets compact 5 and nodes 3.
    scan::ValueStats a;
    a.begin = r.offset();
    a.kind = r.peek();
    const u64 ws_before = r.ws();
    u64 nodes = 1;
    // A callback without parameters marks an array, one taking name, key offset and key length
    // marks an object.
    if constexpr (std::is_invocable_v<Each>)
      r.each_element([&] { nodes = add_sat(nodes, each()); });
    else
      r.each_member(true, [&](std::string_view name, u64 at, u64 length) {
        nodes = add_sat(nodes, each(name, at, length));
      });
    a.length = r.offset() - a.begin;
    a.compact = a.length - (r.ws() - ws_before);
    a.nodes = nodes;
    return a;
  }

  scan::ValueStats read_records(scan::Reader& r, int k) {
    return read_container(r, [&] {
      // `capture_` is shared by all readers to reuse its buffers, so it is reset before each
      // element and its results are taken out before the next one.
      capture_.reset(scan::Capture::Mode::record);
      // Depth 2 because the root object and this array surround the element; the depth limit
      // counts from the root.
      auto v = r.scan_value(2, {}, &capture_);
      Record rec;
      rec.off = v.begin;
      rec.len = clamp32(v.length);
      rec.compact = clamp32(v.compact);
      rec.nodes = clamp32(v.nodes);
      rec.id = capture_.id;
      rec.group = source_key(capture_.sources);
      records_[k].push_back(rec);
      if (k == 1) {
        // A null view is pushed as well when the member is missing, which keeps `fallbacks_`
        // aligned with the positions in `records_[1]`.
        fallbacks_.push_back(capture_.fallback_mesh_id);
        if (capture_.fallback_mesh_id.data()) any_fallback_ = true;
      }
      return v.nodes;
    });
  }

  // The group key of sorted, distinct, non-empty source ids, interned.
  u32 source_key(std::vector<std::string_view>& sources) {
    // The cleaning makes the key independent of order and repetition: `["b","a","","b"]` and
    // `["a","b"]` give the same key. A list with nothing but empty texts counts as having no
    // source.
    std::erase_if(sources, [](std::string_view s) { return s.empty(); });
    if (sources.empty()) return kNone;
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    key_buffer_.assign("source:");
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // The separator keeps the lists `["a","b"]` and `["ab"]` apart.
      if (i) key_buffer_ += '\x1F';
      key_buffer_ += sources[i];
    }
    if (auto* known = source_keys_.find(key_buffer_)) return *known;
    u32 id = static_cast<u32>(source_keys_.size());
    // The next call overwrites `key_buffer_`, so the map is given the arena's lasting copy as its
    // key.
    source_keys_.try_emplace(arena_.keep(key_buffer_), id);
    return id;
  }

  scan::ValueStats read_definitions(scan::Reader& r) {
    return read_container(r, [&](std::string_view name, u64 at, u64 length) {
      Definition d;
      d.name = name;
      d.key_off = at;
      d.key_len = length;
      capture_.reset(scan::Capture::Mode::definition);
      d.value = r.scan_value(2, {}, &capture_);
      d.nested_begin = static_cast<u32>(nested_.size());
      // Ids are appended for repeated definitions too. The replaced one's range simply stays in
      // `nested_` with nothing pointing at it.
      if (capture_.nested_is_array) nested_.insert(nested_.end(), capture_.nested.begin(), capture_.nested.end());
      d.nested_end = static_cast<u32>(nested_.size());
      // A repeated definition replaces the earlier one in its place.
      auto [known, added] = definition_index_.try_emplace(d.name, static_cast<u32>(definitions_.size()));
      if (added) {
        definitions_.push_back(d);
      } else {
        // Keeping the index and key of the first occurrence means that index order is document
        // order, which `close_plan` relies on when it sorts.
        auto& kept = definitions_[*known];
        kept.value = d.value;
        kept.nested_begin = d.nested_begin;
        kept.nested_end = d.nested_end;
      }
      // Replaced definitions are counted as well, because a skeleton copies the whole span with
      // every repetition in it.
      return d.value.nodes;
    });
  }

  scan::ValueStats read_instances(scan::Reader& r) {
    return read_container(r, [&] {
      capture_.reset(scan::Capture::Mode::instance);
      Instance inst;
      inst.value = r.scan_value(2, {}, &capture_);
      inst.id = capture_.id;
      inst.definition = capture_.definition_id;
      // Elements that are not objects are stored too and are skipped later by their `kind`.
      instances_.push_back(inst);
      return inst.value.nodes;
    });
  }

  scan::ValueStats read_semantic(scan::Reader& r) {
    u64 weight = 0;
    auto a = read_container(r, [&] {
      capture_.reset(scan::Capture::Mode::semantic);
      auto v = r.scan_value(2, {}, &capture_);
      // Summed here because `read_container` tracks no weight, while `bundle_weight` needs that of
      // the semantic objects.
      weight = add_sat(weight, v.weight);
      SemanticObject obj;
      obj.value = v;
      obj.id = capture_.id;
      obj.ref_begin = static_cast<u32>(semantic_refs_.size());
      // References count all or nothing. Given a mesh, an unknown kind and another mesh, the first
      // is pushed, the second clears `valid`, the third is not pushed, and the `resize` below
      // takes the first back out.
      bool valid = capture_.refs_is_array && capture_.refs_ok && !capture_.refs.empty();
      for (auto [kind, id] : capture_.refs) {
        int k = -1;
        for (int i = 0; i < 7; ++i)
          if (kind == kKinds[i]) k = i;
        if (k < 0) valid = false;
        if (valid) semantic_refs_.push_back({k, id});
      }
      if (!valid) semantic_refs_.resize(obj.ref_begin);
      obj.ref_end = static_cast<u32>(semantic_refs_.size());
      semantic_spans_.push_back(obj);
      return v.nodes;
    });
    a.weight = weight;
    return a;
  }

  // The pointer goes into `root_`, which no longer grows once reading is done. Names there are
  // unique, so at most one member has a given role, collections aside.
  const RootMember* member(Role role) const {
    for (const auto& m : root_)
      if (m.role == role) return &m;
    return nullptr;
  }
  const RootMember* collection_member(int k) const {
    for (const auto& m : root_)
      if (m.role == Role::collection && m.collection == k) return &m;
    return nullptr;
  }

  // ---- the rules -----------------------------------------------------------------------------

  void check_collections() {
    // A missing collection passes and is written as an empty array, whereas one present with
    // another kind, even null, is refused.
    for (int k = 0; k < 6; ++k)
      if (auto* m = collection_member(k); m && m->value.kind != '[') fail(std::string(kCollections[k]) + " must be an array");
  }

  void form_groups() {
    // Source keys get their group number when a record first uses them, so groups are numbered by
    // their first record. Meshes with sources s1, none, s1 get groups 0, 1, 0.
    std::vector<u32> source_group(source_keys_.size(), kNone);
    TextMap<u32> mesh_group;
    u32 groups = 0;
    for (int k = 0; k < 6; ++k) {
      auto& recs = records_[k];
      for (std::size_t i = 0; i < recs.size(); ++i) {
        auto& rec = recs[i];
        u32 g = kNone;
        // A planar face goes with the mesh named by its fallback id, ahead of its own sources, so
        // that both land in one chunk. This works because meshes, collection 0, are grouped before
        // planar faces. If no mesh has that id, the face falls back to its source key.
        if (k == 1 && fallbacks_[i].data()) {
          if (auto* known = mesh_group.find(fallbacks_[i])) g = *known;
        }
        if (g == kNone && rec.group != kNone) {
          u32& sg = source_group[rec.group];
          if (sg == kNone) sg = groups++;
          g = sg;
        }
        if (g == kNone) g = groups++;  // keyed by its own position: never shared
        rec.group = g;
        // When meshes share an id, the last one decides where faces with that fallback go. The map
        // is left empty when no planar face names a fallback.
        if (k == 0 && any_fallback_ && rec.id.data()) *mesh_group.try_emplace(rec.id, g).first = g;
      }
    }
    // Items of each group in reading order (collection, then position).
    group_start_.assign(groups + 1, 0);
    for (int k = 0; k < 6; ++k)
      for (const auto& rec : records_[k]) ++group_start_[rec.group + 1];
    for (u32 g = 0; g < groups; ++g) group_start_[g + 1] += group_start_[g];
    items_.resize(group_start_[groups]);
    // A separate set of cursors, since `group_start_` itself must keep the starts.
    std::vector<u32> fill(group_start_.begin(), group_start_.end() - 1);
    for (u32 k = 0; k < 6; ++k) {
      const auto& recs = records_[k];
      // Collection in the top 3 bits, position in the low 29, so a position must be below
      // 536870912. Position 5 of collection 2 becomes 1073741829.
      for (u32 i = 0; i < recs.size(); ++i) items_[fill[recs[i].group]++] = (k << 29) | i;
    }
  }

  void build_semantic_index() {
    auto* m = member(Role::semantic);
    if (!m) return;
    if (m->value.kind != '[') fail(kSemanticNotArray);
    index_.entries.reserve(semantic_spans_.size());
    index_.by_id.reserve(semantic_spans_.size());
    std::size_t per_kind[7] = {};
    for (const auto& ref : semantic_refs_) ++per_kind[ref.kind];
    for (int k = 0; k < 7; ++k) slot_index_[k].reserve(per_kind[k]);
    for (const auto& obj : semantic_spans_) {
      // Null data means that the id is missing or not a text, empty means that it is `""`; both
      // are refused.
      if (!obj.id.data() || obj.id.empty()) fail(kSemanticWithoutId);
      if (!index_.by_id.try_emplace(obj.id, index_.entries.size()).second)
        fail(kSemanticDuplicate + std::string(obj.id));
      index_.entries.push_back(
          {obj.id, text_.substr(obj.value.begin, obj.value.length), obj.value.compact != obj.value.length});
    }
    // Each (kind, id) that some semantic object names, and who names it.
    refs_.reserve(semantic_refs_.size());
    // Equal (kind, id) pairs share one slot, and `refs_[i]` is the slot of `semantic_refs_[i]`.
    // Later steps can then compare numbers instead of texts.
    for (const auto& ref : semantic_refs_) {
      auto [slot, added] = slot_index_[ref.kind].try_emplace(ref.id, static_cast<u32>(slots_.size()));
      if (added) slots_.push_back({});
      refs_.push_back(*slot);
    }
    std::vector<u32> count(slots_.size() + 1, 0);
    for (const auto& obj : semantic_spans_)
      for (u32 i = obj.ref_begin; i < obj.ref_end; ++i) ++count[refs_[i] + 1];
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    // Copied before the loop below uses `count` as write cursors and so moves each start. An
    // object that names one slot twice is listed there twice; `take_kept` looks at it once per
    // chunk.
    slot_semantic_begin_ = count;
    slot_semantic_.resize(count.back());
    for (u32 s = 0; s < semantic_spans_.size(); ++s)
      for (u32 i = semantic_spans_[s].ref_begin; i < semantic_spans_[s].ref_end; ++i)
        slot_semantic_[count[refs_[i]]++] = s;
    semantic_chunk_.assign(semantic_spans_.size(), kNone);
  }

  // ---- measures of the documents the chunks start from ---------------------------------------

  u64 member_count() const {
    // Absent collections count too, because `write` adds them to each chunk.
    u64 n = root_.size();
    for (int k = 0; k < 6; ++k)
      if (!collection_member(k)) ++n;
    return n;
  }

  // Length and value count of a chunk document with the collections empty.
  struct Measure {
    u64 length = 0;
    u64 nodes = 0;
  };
  // Mirrors `write` byte for byte, so a change to either needs the same change in the other.
  // `plan` is read only for the plan kind. With `kept` null, the semantic array is measured in
  // full.
  Measure document(Chunk::Kind kind, const Plan* plan, const std::vector<u32>* kept) const {
    u64 count = member_count();
    // Two braces, a comma between each pair of members, and one value for the root itself.
    Measure m{2 + (count ? count - 1 : 0), 1};
    // Name, two quotes, a colon and `[]`: a missing `curves` costs 6 + 2 + 1 + 2 = 11 bytes.
    for (int k = 0; k < 6; ++k)
      if (!collection_member(k)) m.length += kCollections[k].size() + 2 + 1 + 2, m.nodes += 1;
    for (const auto& r : root_) {
      m.length += r.key_len + 1;
      // The full value is the starting point, and cases that write less replace it. A skeleton
      // thus keeps `definitions` and `instances` at full size.
      Measure v{r.value.compact, r.value.nodes};
      switch (r.role) {
        case Role::collection: v = {2, 1}; break;
        case Role::definitions:
          if (kind == Chunk::Kind::base) v = {2, 1};
          if (kind == Chunk::Kind::plan) {
            v = {2, 1};
            for (auto d : plan->definitions) {
              const auto& def = definitions_[d];
              v.length += def.key_len + 1 + def.value.compact;
              v.nodes = add_sat(v.nodes, def.value.nodes);
            }
            if (!plan->definitions.empty()) v.length += plan->definitions.size() - 1;
          }
          break;
        case Role::instances:
          if (kind == Chunk::Kind::base) v = {2, 1};
          if (kind == Chunk::Kind::plan) {
            v = {2, 1};
            for (auto i : plan->instances) {
              v.length += instances_[i].value.compact;
              v.nodes = add_sat(v.nodes, instances_[i].value.nodes);
            }
            if (!plan->instances.empty()) v.length += plan->instances.size() - 1;
          }
          break;
        case Role::semantic:
          if (kept) {
            v = {2, 1};
            for (auto s : *kept) {
              v.length += semantic_spans_[s].value.compact;
              v.nodes = add_sat(v.nodes, semantic_spans_[s].value.nodes);
            }
            if (!kept->empty()) v.length += kept->size() - 1;
          }
          break;
        case Role::other: break;
      }
      m.length += v.length;
      m.nodes = add_sat(m.nodes, v.nodes);
    }
    return m;
  }

  // Both documents are measured with every semantic object in place, as the kept ones are not
  // known until a chunk closes. `pack` therefore works with an upper bound, and `semantic_full_`
  // is what it later subtracts.
  void measure_documents() {
    skeleton_ = document(Chunk::Kind::skeleton, nullptr, nullptr);
    base_ = document(Chunk::Kind::base, nullptr, nullptr);
    semantic_full_ = 0;
    if (auto* m = member(Role::semantic)) semantic_full_ = m->value.compact;
  }

  // ---- instance split ------------------------------------------------------------------------

  bool needs_instance_split() {
    auto* defs = member(Role::definitions);
    auto* insts = member(Role::instances);
    if (!defs || defs->value.kind != '{' || definitions_.empty()) return false;
    if (!insts || insts->value.kind != '[' || instances_.empty()) return false;
    remembered_.assign(definitions_.size(), 0);
    in_progress_.assign(definitions_.size(), 0);
    b0_ = bundle_weight();
    u64 w = b0_;
    // Weighing every definition does two more jobs: it fills `remembered_` for `instance_weight`,
    // and it refuses cycles, even among definitions that no instance uses.
    for (const auto& d : definitions_) w = add_sat(w, definition_weight(d.name, 1));
    // Each instance costs its definition's weight again. One definition of weight 10 with three
    // instances comes to 10 + 30 = 40 on top of the skeleton.
    for (const auto& inst : instances_)
      if (inst.value.kind == '{' && inst.definition.data()) w = add_sat(w, instance_weight(inst));
    return w > kMaxExpansionWeight;
  }

  // The expansion weight of the skeleton: the members other than the
  // collections, `definitions` and `instances`.
  u64 bundle_weight() const {
    u64 w = 0;
    for (const auto& r : root_)
      if (r.role == Role::other || r.role == Role::semantic) w = add_sat(w, r.value.weight);
    return w;
  }

  u32 definition_of(std::string_view id) const {
    auto* d = definition_index_.find(id);
    return d ? *d : kNone;
  }

  // Sums a definition and all it nests, once per use, and remembers the result. A remembered one
  // returns before the depth test, so the outcome of that test depends on what was weighed
  // earlier; `check_closure` tests the depth again for planned instances. An id without a
  // definition weighs 1, but still counts as a level.
  u64 definition_weight(std::string_view id, u64 depth) {
    u32 d = definition_of(id);
    if (d != kNone && remembered_[d]) return remembered_[d];
    if (depth > kMaxDefinitionNesting) fail(kNestingTooDeep);
    if (d == kNone) return 1;
    // The flag is set only while the definition is on the current recursion path, so meeting it
    // again means a cycle. Two siblings that nest the same definition do not trip it.
    if (in_progress_[d]) fail(kCycle);
    in_progress_[d] = 1;
    const auto& def = definitions_[d];
    u64 w = def.value.weight;
    // Zero in `remembered_` means "not weighed yet", so a real weight has to be at least 1.
    if (w == 0) w = 1;
    for (u32 i = def.nested_begin; i < def.nested_end; ++i) w = add_sat(w, definition_weight(nested_[i], depth + 1));
    in_progress_[d] = 0;
    remembered_[d] = w;
    return w;
  }

  u64 instance_weight(const Instance& inst) const {
    u32 d = definition_of(inst.definition);
    // Valid only after `needs_instance_split` has weighed all definitions.
    return d == kNone ? 1 : remembered_[d];
  }

  // The longest nesting below a definition, counted in levels and capped
  // above the limit, without recursion (chains may be long).
  u64 height(u32 start) {
    // Zero means "not known yet", and a leaf has height 1. The loop ends because the weighing pass
    // has already refused cycles.
    if (heights_.empty()) heights_.assign(definitions_.size(), 0);
    if (heights_[start]) return heights_[start];
    std::vector<std::pair<u32, u32>> stack{{start, definitions_[start].nested_begin}};
    while (!stack.empty()) {
      auto& [d, next] = stack.back();
      const auto& def = definitions_[d];
      if (next < def.nested_end) {
        u32 child = definition_of(nested_[next++]);
        // The push may move the stack's storage and invalidate `d` and `next`, hence `next` is
        // advanced beforehand and the loop starts over right after.
        if (child != kNone && !heights_[child]) stack.push_back({child, definitions_[child].nested_begin});
        continue;
      }
      u64 h = 1;
      for (u32 i = def.nested_begin; i < def.nested_end; ++i) {
        u32 child = definition_of(nested_[i]);
        // An id without a definition is still one level, as in `closure_walk`, which tests the
        // depth before it looks the id up. A definition nesting only such an id has height 2.
        h = std::max(h, 1 + (child == kNone ? 1 : heights_[child]));
      }
      // The cap lies above the limit, so a capped height still tells `check_closure` that the
      // nesting is too tall.
      heights_[d] = std::min(h, kMaxDefinitionNesting + 2);
      stack.pop_back();
    }
    return heights_[start];
  }

  // The closure walk of one instance as written: each id once, its depth checked first.
  void closure_walk(std::string_view id, u64 depth, std::vector<u32>& stamp, u32 mark) {
    // Tested before the stamp, so an id seen earlier at a shallow depth is still refused when it
    // turns up again too deep.
    if (depth > kMaxDefinitionNesting) fail(kNestingTooDeep);
    u32 d = definition_of(id);
    if (d == kNone || stamp[d] == mark) return;
    stamp[d] = mark;
    const auto& def = definitions_[d];
    for (u32 i = def.nested_begin; i < def.nested_end; ++i) closure_walk(nested_[i], depth + 1, stamp, mark);
  }

  // Refuses an instance whose closure walk from its definition goes too deep.
  // Only a nesting taller than the limit can, and then the walk itself decides.
  void check_closure(std::string_view id) {
    u32 d = definition_of(id);
    if (d == kNone || height(d) <= kMaxDefinitionNesting) return;
    if (closure_checked_.empty()) closure_checked_.assign(definitions_.size(), 0);
    // Only definitions that passed are marked, since a failed walk has thrown.
    if (closure_checked_[d]) return;
    if (walk_stamp_.empty()) walk_stamp_.assign(definitions_.size(), 0);
    // Each walk takes a fresh mark, which spares clearing the stamps. `new_closure` draws from the
    // same counter because it shares `walk_stamp_`.
    closure_walk(id, 1, walk_stamp_, ++walk_mark_);
    closure_checked_[d] = 1;
  }

  // Definitions reachable from `id` that `in_plan` does not hold yet (a plan
  // always holds whole closures, so the walk stops at its members).
  void new_closure(std::string_view id, const std::vector<u32>& in_plan, u32 plan_mark, std::vector<u32>& out) {
    u32 d = definition_of(id);
    // `in_plan` is only read here; the caller marks the new definitions once it knows which plan
    // they go to. The order of `out` follows the stack, and `close_plan` sorts it.
    if (d == kNone || in_plan[d] == plan_mark) return;
    if (walk_stamp_.empty()) walk_stamp_.assign(definitions_.size(), 0);
    const u32 mark = ++walk_mark_;
    std::vector<u32> stack{d};
    walk_stamp_[d] = mark;
    while (!stack.empty()) {
      u32 x = stack.back();
      stack.pop_back();
      out.push_back(x);
      const auto& def = definitions_[x];
      for (u32 i = def.nested_begin; i < def.nested_end; ++i) {
        u32 c = definition_of(nested_[i]);
        if (c != kNone && in_plan[c] != plan_mark && walk_stamp_[c] != mark) {
          walk_stamp_[c] = mark;
          stack.push_back(c);
        }
      }
    }
  }

  // The skeleton's weight is part of every plan because every chunk repeats those members.
  u64 plan_work(const Plan& p) const { return add_sat(add_sat(b0_, p.definition_weight), p.instance_weight); }

  // Plans the instance chunks; false when no plan was closed. Every
  // instance is planned, so one too heavy to expand is refused wherever it
  // stands, and every plan's chunk is checked before the first is passed on.
  bool plan_instances() {
    std::vector<u32> in_plan(definitions_.size(), 0);
    u32 plan_mark = 1;
    Plan current;
    std::vector<u32> fresh;
    for (u32 i = 0; i < instances_.size(); ++i) {
      const auto& inst = instances_[i];
      // Elements without a text `definitionId` take part in no plan, matching the weighing in
      // `needs_instance_split`.
      if (inst.value.kind != '{' || !inst.definition.data()) continue;
      check_closure(inst.definition);
      fresh.clear();
      new_closure(inst.definition, in_plan, plan_mark, fresh);
      u64 added = 0;
      for (auto d : fresh) added = add_sat(added, remembered_[d]);
      const u64 w = instance_weight(inst);
      u64 candidate = add_sat(add_sat(plan_work(current), added), w);
      // Greedy, in bundle order. With a limit of 100, a skeleton of 10 and instances of one
      // definition weighing 30, the first makes 10 + 30 + 30 = 70 and the second 100, which still
      // fits. The third would make 130, so the plan is closed and a new one starts at 70.
      if (candidate > kMaxExpansionWeight && !current.instances.empty()) {
        close_plan(current);
        ++plan_mark;
        fresh.clear();
        // Definitions shared with the closed plan have to be carried again, so the closure is
        // taken anew under the new mark.
        new_closure(inst.definition, in_plan, plan_mark, fresh);
        added = 0;
        for (auto d : fresh) added = add_sat(added, remembered_[d]);
      }
      for (auto d : fresh) in_plan[d] = plan_mark;
      current.definitions.insert(current.definitions.end(), fresh.begin(), fresh.end());
      current.definition_weight = add_sat(current.definition_weight, added);
      current.instances.push_back(i);
      current.instance_weight = add_sat(current.instance_weight, w);
      // Can only hold when the plan has this single instance, since otherwise the plan would have
      // been closed above.
      if (plan_work(current) > kMaxExpansionWeight) fail(kInstanceTooHeavy);
    }
    if (!current.instances.empty()) close_plan(current);
    // Happens when no instance is an object with a text `definitionId`; `pack` then starts from
    // the skeleton.
    if (plans_closed_ == 0) return false;
    if (plan_too_large_) fail(kInstanceChunkTooLarge);
    for (auto& c : planned_) finish(c);
    return true;
  }

  // Measures the plan's chunk. Plans past the chunk limit are measured and
  // dropped: the push of the first of them refuses the split.
  void close_plan(Plan& p) {
    // Indices follow the document, so sorting them restores its order of definitions.
    std::sort(p.definitions.begin(), p.definitions.end());
    Chunk c;
    c.kind = Chunk::Kind::plan;
    c.plan = plans_closed_++;
    // The plan number serves as the chunk number, which agrees with `out_` because plans are
    // written first and in this order. The kept list must exist before measuring, which makes this
    // length exact.
    c.kept = filter_plan(p, static_cast<u32>(c.plan));
    auto m = document(Chunk::Kind::plan, &p, has_semantic() ? &c.kept : nullptr);
    if (m.length > kMaxChunkBytes || m.nodes > chunk_node_budget(m.length)) plan_too_large_ = true;
    c.length = m.length;
    if (plans_.size() <= kMaxImportChunks) {
      plans_.push_back(std::move(p));
      planned_.push_back(std::move(c));
    }
    // Leaves the caller an empty plan to go on with, whether the old one was moved away or
    // dropped.
    p = Plan{};
  }

  // ---- semantic objects per chunk ------------------------------------------------------------

  bool has_semantic() const { return member(Role::semantic) != nullptr; }

  // Records that the chunk holds this id, if a semantic object names it at all. Chunk numbers only
  // grow, so a stale number means "not in this chunk" without any clearing, and each slot enters
  // `touched_` once per chunk.
  void place_id(int kind, std::string_view id, u32 chunk) {
    if (slots_.empty() || !id.data()) return;
    auto* s = slot_index_[kind].find(id);
    if (!s) return;
    auto& slot = slots_[*s];
    if (slot.chunk == chunk) return;
    slot.chunk = chunk;
    touched_.push_back(*s);
  }

  // The semantic objects whose references all lie in the chunk now being filled.
  std::vector<u32> take_kept(u32 chunk) {
    std::vector<u32> kept;
    for (auto s : touched_)
      for (u32 j = slot_semantic_begin_[s]; j < slot_semantic_begin_[s + 1]; ++j) {
        const u32 obj = slot_semantic_[j];
        // An object can be reached through several slots but is judged once per chunk.
        if (semantic_chunk_[obj] == chunk) continue;
        semantic_chunk_[obj] = chunk;
        bool all = true;
        const auto& so = semantic_spans_[obj];
        // An object naming a mesh in chunk 0 and a curve in chunk 1 fails in both and is kept in
        // neither. If the same id stands in two chunks, both may keep the object, which
        // `check_semantic_array` refuses as a duplicate.
        for (u32 i = so.ref_begin; i < so.ref_end && all; ++i) all = slots_[refs_[i]].chunk == chunk;
        if (all) kept.push_back(obj);
      }
    // Must be empty before the next chunk starts, or its ids would be mixed with these.
    touched_.clear();
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  std::vector<u32> filter_plan(const Plan& p, u32 chunk) {
    for (auto i : p.instances) place_id(kInstanceKind, instances_[i].id, chunk);
    return take_kept(chunk);
  }

  // ---- packing -------------------------------------------------------------------------------

  std::pair<u64, u64> measure_group(std::size_t g, const u64 placed[6]) const {
    u64 counts[6];
    std::copy(placed, placed + 6, counts);
    u64 b = 0, n = 0;
    for (u32 i = group_start_[g]; i < group_start_[g + 1]; ++i) {
      const u32 k = items_[i] >> 29;
      const auto& rec = records_[k][items_[i] & 0x1FFFFFFF];
      b = add_sat(b, u64(rec.compact) + (counts[k] > 0 ? 1 : 0));
      ++counts[k];
      n = add_sat(n, rec.nodes);
    }
    return {b, n};
  }

  bool fits(u64 length, u64 nodes, std::pair<u64, u64> growth) const {
    // The value budget depends on the length, so it is taken for the grown document.
    u64 l = add_sat(length, growth.first);
    return l <= kMaxChunkBytes && add_sat(nodes, growth.second) <= chunk_node_budget(l);
  }

  void pack(bool after_instances) {
    Chunk current;
    current.kind = after_instances ? Chunk::Kind::base : Chunk::Kind::skeleton;
    Measure doc = after_instances ? base_ : skeleton_;
    u64 length = doc.length, nodes = doc.nodes;
    u64 placed[6] = {0, 0, 0, 0, 0, 0};
    u32 chunk = static_cast<u32>(out_.size());
    if (length > kMaxChunkBytes) fail(kDefinitionsTooLarge);
    // A skeleton holds all the instances, so semantic objects may reference them there. In base
    // chunks they are absent, and an object naming an instance is not kept.
    if (current.kind == Chunk::Kind::skeleton && member(Role::instances) &&
        member(Role::instances)->value.kind == '[')
      for (const auto& inst : instances_)
        if (inst.value.kind == '{') place_id(kInstanceKind, inst.id, chunk);

    const std::size_t groups = group_start_.size() - 1;
    bool placed_any = false;
    for (std::size_t g = 0; g < groups; ++g) {
      auto growth = measure_group(g, placed);
      if (!fits(length, nodes, growth)) {
        // Every accepted group was checked by `fits`, so an excess at this point comes from the
        // starting document itself, not from group `g`.
        if (nodes > chunk_node_budget(length)) fail(kTooComplex);
        current.group_end = g;
        current.kept = take_kept(chunk);
        // Swaps the full semantic array for the kept one. A measure of 1000 with 400 for the full
        // array and two kept objects of 50 gives 1000 - 400 + 103 = 703. The chunk may have no
        // group at all when the first one does not fit beside the definitions.
        current.length = length - semantic_full_ + kept_length(current.kept);
        finish(current);
        current = Chunk{};
        current.kind = Chunk::Kind::base;
        current.group_begin = g;
        length = base_.length;
        nodes = base_.nodes;
        std::fill(placed, placed + 6, 0);
        chunk = static_cast<u32>(out_.size());
        // Measured again because commas depend on `placed`, which is now zero. A group that does
        // not fit an empty base chunk fits nowhere, as groups are not divided.
        growth = measure_group(g, placed);
        if (!fits(length, nodes, growth)) fail(kGroupTooLarge);
      }
      length += growth.first;
      nodes = add_sat(nodes, growth.second);
      placed_any = true;
      for (u32 i = group_start_[g]; i < group_start_[g + 1]; ++i) {
        const u32 k = items_[i] >> 29;
        ++placed[k];
        place_id(static_cast<int>(k), records_[k][items_[i] & 0x1FFFFFFF].id, chunk);
      }
    }
    // Without any groups a chunk is written only if the plans produced none, so the result holds
    // at least one document.
    if (placed_any || out_.empty()) {
      if (nodes > chunk_node_budget(length)) fail(kTooComplex);
      current.group_end = groups;
      current.kept = take_kept(chunk);
      current.length = length - semantic_full_ + kept_length(current.kept);
      finish(current);
    }
  }

  // Brackets, objects and commas, in agreement with the semantic case of `document`. Without the
  // member it is 0, as `semantic_full_` is.
  u64 kept_length(const std::vector<u32>& kept) const {
    if (!has_semantic()) return 0;
    u64 n = 2;
    for (auto s : kept) n += semantic_spans_[s].value.compact;
    if (!kept.empty()) n += kept.size() - 1;
    return n;
  }

  // ---- writing -------------------------------------------------------------------------------

  void append_span(std::string& out, u64 off, u64 len, u64 compact) const {
    scan::append_compact(out, text_.substr(off, len), compact != len);
  }

  template <typename Each>
  static void write_list(std::string& out, char open, char close, const std::vector<u32>& items, Each each) {
    out += open;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      each(items[i]);
    }
    out += close;
  }

  void write_records(std::string& out, const Chunk& c, u32 k) const {
    out += '[';
    bool first = true;
    for (std::size_t g = c.group_begin; g < c.group_end; ++g)
      for (u32 i = group_start_[g]; i < group_start_[g + 1]; ++i) {
        // Groups mix collections, so each of the six calls runs through all the chunk's groups and
        // picks its own records.
        if ((items_[i] >> 29) != k) continue;
        const auto& rec = records_[k][items_[i] & 0x1FFFFFFF];
        if (!first) out += ',';
        first = false;
        append_span(out, rec.off, rec.len, rec.compact);
      }
    out += ']';
  }

  // The chunk's text; `region` receives where its semantic objects stand.
  std::string write(const Chunk& c, std::pair<std::size_t, std::size_t>& region) const {
    std::string out;
    out.reserve(c.length);
    out += '{';
    bool first = true;
    auto key = [&](std::string_view raw) {
      if (!first) out += ',';
      first = false;
      out += raw;
      out += ':';
    };
    // Members follow the input's order under their raw keys. The semantic array is rewritten from
    // `c.kept` in every kind of chunk, the skeleton included.
    for (const auto& r : root_) {
      key(text_.substr(r.key_off, r.key_len));
      const auto& v = r.value;
      switch (r.role) {
        case Role::collection: write_records(out, c, static_cast<u32>(r.collection)); break;
        case Role::definitions:
        case Role::instances:
          if (c.kind == Chunk::Kind::skeleton) {
            append_span(out, v.begin, v.length, v.compact);
          } else if (c.kind == Chunk::Kind::base) {
            // Either form is two bytes, which is what `document` counts for a base.
            out += v.kind == '{' ? "{}" : "[]";
          } else if (r.role == Role::definitions) {
            write_list(out, '{', '}', plans_[c.plan].definitions, [&](u32 d) {
              const auto& def = definitions_[d];
              out += text_.substr(def.key_off, def.key_len);
              out += ':';
              append_span(out, def.value.begin, def.value.length, def.value.compact);
            });
          } else {
            write_list(out, '[', ']', plans_[c.plan].instances, [&](u32 i) {
              const auto& iv = instances_[i].value;
              append_span(out, iv.begin, iv.length, iv.compact);
            });
          }
          break;
        case Role::semantic:
          region.first = out.size();
          write_list(out, '[', ']', c.kept, [&](u32 k) {
            const auto& sv = semantic_spans_[k].value;
            append_span(out, sv.begin, sv.length, sv.compact);
          });
          region.second = out.size() - region.first;
          break;
        case Role::other: append_span(out, v.begin, v.length, v.compact); break;
      }
    }
    for (u32 k = 0; k < 6; ++k) {
      if (collection_member(static_cast<int>(k))) continue;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += kCollections[k];
      out += "\":";
      write_records(out, c, k);
    }
    out += '}';
    // Catches any drift between `document`, `measure_group` and this function.
    if (out.size() != c.length) throw std::logic_error("bundle chunk length differs from its measure");
    return out;
  }

  // Writes a finished chunk and adds it to the list.
  void finish(const Chunk& c) {
    // All limits are tested before the text is written. The subtraction comes first so that the
    // sum on the next line cannot wrap.
    if (out_.size() == kMaxImportChunks) fail(too_many_chunks_text());
    if (c.length > std::numeric_limits<u64>::max() - total_) fail(kTotalOverflow);
    if (total_ + c.length > kMaxImportChunkTotalBytes) fail(kChunkTotalTooLarge);
    // Grows together with `out_`, index for index. The pair stays (0, 0) when the bundle has no
    // semantic member.
    regions_.emplace_back();
    out_.push_back(write(c, regions_.back()));
    total_ += c.length;
  }

  std::string_view text_;
  TextArena arena_;
  scan::Capture capture_;

  std::vector<RootMember> root_;
  TextMap<std::size_t> root_index_;
  std::vector<Record> records_[6];
  std::vector<std::string_view> fallbacks_;  // of planar faces, by position
  bool any_fallback_ = false;
  TextMap<u32> source_keys_;
  std::string key_buffer_;
  std::vector<u32> group_start_;
  std::vector<u32> items_;  // collection << 29 | position

  std::vector<Definition> definitions_;
  TextMap<u32> definition_index_;
  std::vector<std::string_view> nested_;
  std::vector<Instance> instances_;
  std::vector<SemanticObject> semantic_spans_;
  std::vector<SlotKey> semantic_refs_;

  std::vector<u64> remembered_;
  std::vector<std::uint8_t> in_progress_;
  std::vector<u64> heights_;
  std::vector<std::uint8_t> closure_checked_;
  std::vector<u32> walk_stamp_;
  u32 walk_mark_ = 0;
  std::vector<Plan> plans_;  // the first plans, one past the chunk limit at most
  std::vector<Chunk> planned_;
  std::size_t plans_closed_ = 0;
  bool plan_too_large_ = false;

  SemanticIndex index_;
  struct Slot {
    u32 chunk = kNone;  // the latest chunk holding a record of this kind and id
  };
  TextMap<u32> slot_index_[7];  // by reference kind: id -> slot
  std::vector<Slot> slots_;
  std::vector<u32> refs_;                                      // slot of each reference
  std::vector<u32> slot_semantic_begin_, slot_semantic_;  // semantic objects naming each slot
  // For each semantic object, the last chunk in which `take_kept` judged it, whether kept or not.
  std::vector<u32> semantic_chunk_;
  std::vector<u32> touched_;

  Measure skeleton_, base_;
  u64 b0_ = 0;  // expansion weight of the skeleton
  u64 semantic_full_ = 0;
  std::vector<std::string> out_;
  std::vector<std::pair<std::size_t, std::size_t>> regions_;  // semantic objects' array in each chunk
  u64 total_ = 0;
};

// The text of the root's `semanticObjects` array of one chunk text.
std::string_view chunk_semantic_array(std::string_view text) {
  TextArena arena;
  scan::Reader r(text, arena);
  std::string_view array;
  bool found = false;
  bool is_object = false;
  try {
    r.skip_ws();
    if (r.peek() == '{') {
      is_object = true;
      r.each_member(false, [&](std::string_view name, u64, u64) {
        // Compared before the value is scanned, because names are not kept in the arena here and
        // one with escapes may not survive further reading.
        const bool semantic = name == "semanticObjects";
        auto v = r.scan_value(1);
        // A repeated member replaces the earlier one.
        if (semantic) {
          // The last occurrence decides about the kind too: an array followed by a repeated member
          // holding a number counts as no array.
          found = v.kind == '[';
          array = text.substr(v.begin, v.length);
        }
      });
    } else {
      r.scan_value(0);
    }
    r.skip_ws();
    if (!r.at_end()) throw scan::SyntaxError{};
  } catch (const scan::SyntaxError&) {
    fail(kVerifyParse + scan::reader_message(text));
  }
  if (!is_object || !found) fail(kVerifyNoArray);
  return array;
}

// Checks the elements of one chunk's `semanticObjects` array (valid JSON text).
void check_semantic_array(const SemanticIndex& index, std::string_view array, std::vector<std::uint8_t>& seen) {
  // The reader runs on the array alone, so offsets are relative to `array`. Elements are still
  // scanned at depth 2, the depth they have in the whole document.
  TextArena arena;
  scan::Reader r(array, arena);
  scan::Capture cap;
  std::string element, original;
  r.each_element([&] {
    cap.reset(scan::Capture::Mode::semantic);
    auto v = r.scan_value(2, {}, &cap);
    if (!cap.id.data() || cap.id.empty()) fail(kVerifyNoId);
    const std::string id(cap.id);
    auto* at = index.by_id.find(id);
    if (!at) fail(kVerifyUnknown + id);
    const auto& entry = index.entries[*at];
    // The same bytes are the same value; other spellings are compared as values.
    element.clear();
    scan::append_compact(element, array.substr(v.begin, v.length), v.compact != v.length);
    std::string_view kept = entry.text;
    if (entry.has_white_space) {
      original.clear();
      scan::append_compact(original, entry.text, true);
      kept = original;
    }
    // Parsing happens only when the compact bytes differ, for example after a change in member
    // order or number spelling.
    if (element != kept && !json_values_equal(json::parse(element), json::parse(entry.text)))
      fail(kVerifyChanged + id);
    // The counter is 0 at the first sight of an object; a second one, in this chunk or another,
    // throws.
    if (seen[*at]++) fail(kVerifyDuplicate + id);
  });
}

}  // namespace

// One value per 6 bytes, rounded up, held between 250,000 and 8,000,000. The lower bound applies
// up to 1,500,000 bytes and the upper one from 48,000,000; a length of 6,000,000 allows 1,000,000
// values.
std::uint64_t chunk_node_budget(std::uint64_t length) {
  u64 n = length / 6 + (length % 6 != 0);
  return std::clamp<u64>(n, 250'000, 8'000'000);
}

// Counts as `ValueStats::nodes` does, with the value itself included and keys left out:
// `{"a":[1,2]}` gives 4.
std::uint64_t json_node_count(const json::value& v) {
  u64 n = 1;
  if (auto* a = v.if_array())
    for (const auto& x : *a) n = add_sat(n, json_node_count(x));
  if (auto* o = v.if_object())
    for (const auto& kv : *o) n = add_sat(n, json_node_count(kv.value()));
  return n;
}

std::vector<std::string> split_mesh_bundle(std::string_view bytes) { return Splitter(bytes).run(); }

std::vector<std::string> split_bundle_for_import(std::string_view file_name, std::string_view bytes) {
  if (bytes.size() > kMaxSplitInputBytes) throw Error(kSplitInputTooLarge);
  // Either sign is enough, so a gzip stream is unpacked whatever its name, and a `.gz` name sends
  // the bytes to the decompressor whatever they hold.
  if (file_name.ends_with(".gz") || gzip::has_magic(bytes)) {
    std::string plain;
    try {
      plain = gzip::gunzip_capped(bytes, kMaxSplitInputBytes);
    } catch (const Error& e) {
      throw Error(kInflateFailed + std::string(e.what()));
    }
    // The input limit is applied again to the unpacked text, since a small file can unpack to a
    // large one.
    if (plain.size() > kMaxSplitInputBytes) throw Error(kInflatedTooLarge);
    // `plain` outlives the call, and the chunks returned own their bytes.
    return split_mesh_bundle(plain);
  }
  return split_mesh_bundle(bytes);
}

// The same check as at the end of `Splitter::run`, for chunk texts whose array positions are not
// known, so each is scanned to find its array. With an empty index the chunks are not looked at.
void verify_split_semantic_objects(const SemanticIndex& index, const std::vector<std::string>& chunks) {
  if (index.entries.empty()) return;
  std::vector<std::uint8_t> seen(index.entries.size(), 0);
  for (const auto& chunk : chunks) check_semantic_array(index, chunk_semantic_array(chunk), seen);
}

bool json_values_equal(const json::value& a, const json::value& b) {
  using json::bj::kind;
  auto integer = [](const json::value& v) { return v.is_int64() || v.is_uint64(); };
  // Integers are compared by value across signed and unsigned storage, so 5 equals 5 in either
  // form. The sign test precedes the cast; without it -1 would equal 18446744073709551615.
  if (integer(a) && integer(b)) {
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const auto& s = a.is_int64() ? a : b;
    const auto& u = a.is_int64() ? b : a;
    return s.get_int64() >= 0 && static_cast<u64>(s.get_int64()) == u.get_uint64();
  }
  // Integer pairs have returned by now, so an integer and a double always differ here, even 1 and
  // 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case kind::null: return true;
    case kind::bool_: return a.get_bool() == b.get_bool();
    case kind::double_: return a.get_double() == b.get_double();
    case kind::string: return a.get_string() == b.get_string();
    case kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_values_equal(x[i], y[i])) return false;
      return true;
    }
    case kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Equal sizes and unique keys make one direction enough: if each key of `a` is found in `b`,
      // `b` has no others. Member order plays no part, unlike in arrays.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto* other = y.if_contains(kv.key());
        if (!other || !json_values_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace vq::transfer
