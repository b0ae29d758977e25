/*
 * Checks a list of semantic objects against fixed limits and word lists, then writes it into a
 * JSON bundle without building the bundle as a tree. The list is checked first and its written
 * size bounded; a span reader then notes where each root member lies in the bundle, and a new text
 * is put together from those spans. The bundle text and the arena must outlive that last step,
 * because the noted members are only views. A failed check throws at once, so no half-written
 * bundle is handed back.
 */
#include "transfer/semantic_objects.hpp"

#include <array>
#include <unordered_set>
#include <vector>

#include "transfer/bundle_scan.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

using u64 = std::uint64_t;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

constexpr std::array<std::string_view, 2> kOrigins = {"observed", "inferred"};
constexpr std::array<std::string_view, 4> kDecisions = {"review", "unknown", "verified", "hypothesis"};
constexpr std::array<std::string_view, 7> kKinds = {"mesh", "text", "curve", "point", "hatch", "instance", "planarFace"};
constexpr std::array<std::string_view, 6> kPredicates = {"partOf",  "bounds",      "onLevel",
                                                         "hostedBy", "connectedTo", "supportedBy"};

// 1 to max code points without a control character.
bool is_bounded_text(std::string_view s, std::size_t max_scalars) {
  // A code point takes at most four bytes.
  if (s.empty() || s.size() > max_scalars * 4) return false;
  // Counting runs only on text that has passed the byte bound. With a limit of 128, a text of 513
  // bytes is refused by size alone, while 100 two-byte letters pass both tests.
  return !text::has_control(s) && text::scalar_count(s) <= max_scalars;
}

const json::value* member(const json::object& o, std::string_view key) { return json::find(o, key); }

// Throws at the first broken rule, so the order of the checks decides which message the user sees.
// `ids` carries the ids of earlier entries from call to call as views into the parsed list, which
// must stay alive and unchanged while the set is in use.
void check_object(const json::value& entry, std::unordered_set<std::string_view>& ids) {
  auto* o = entry.if_object();
  if (!o) fail("semanticObjects entries must be objects");
  auto id = require_semantic_text(member(*o, "id"), "semantic id");
  // Ids are compared by exact text, so "A1" and "a1" count as two objects.
  if (!ids.insert(id).second) fail("duplicate semantic object id");
  auto origin = require_semantic_text(member(*o, "origin"), "semantic origin");
  if (!one_of(origin, kOrigins)) fail("invalid semantic origin");
  auto decision = require_semantic_text(member(*o, "decision"), "semantic decision");
  if (!one_of(decision, kDecisions)) fail("invalid semantic decision");

  auto* source = member(*o, "source");
  // A missing `source`, a `source` that is no object and a missing list all give null here and end
  // in the same message.
  auto* source_ids = source && source->is_object() ? member(source->get_object(), "sourceObjectIds") : nullptr;
  if (!source_ids || !source_ids->is_array()) fail("semantic sourceObjectIds is required");
  const auto& sids = source_ids->get_array();
  // At least one source id is required, whereas the two lists below must be present but may be
  // empty.
  if (sids.empty() || sids.size() > kSemanticRefLimit) fail("semantic sourceObjectIds is invalid");
  for (const auto& s : sids) require_semantic_text(&s, "semantic sourceObjectId");

  auto* refs = member(*o, "representationRefs");
  if (!refs || !refs->is_array()) fail("semantic representationRefs must be an array");
  if (refs->get_array().size() > kSemanticRefLimit) fail("semantic representationRefs exceeds limit");
  for (const auto& r : refs->get_array()) {
    auto* ro = r.if_object();
    if (!ro) fail("semantic representation ref must be an object");
    auto kind = require_semantic_text(member(*ro, "kind"), "semantic representation kind");
    if (!one_of(kind, kKinds)) fail("invalid semantic representation kind");
    require_semantic_text(member(*ro, "id"), "semantic representation id");
  }

  auto* relations = member(*o, "relations");
  if (!relations || !relations->is_array()) fail("semantic relations must be an array");
  if (relations->get_array().size() > kSemanticRefLimit) fail("semantic relations exceeds limit");
  for (const auto& r : relations->get_array()) {
    auto* ro = r.if_object();
    if (!ro) fail("semantic relation must be an object");
    auto predicate = require_semantic_text(member(*ro, "predicate"), "semantic relation predicate");
    if (!one_of(predicate, kPredicates)) fail("invalid semantic relation predicate");
    // The target is checked as text only and not looked up in `ids`, so a relation may name an
    // object that stands later in the list.
    require_semantic_text(member(*ro, "objectId"), "semantic relation objectId");
  }

  auto* parameters = member(*o, "parameters");
  if (!parameters || !parameters->is_object()) fail("semantic parameters must be an object");
  if (parameters->get_object().size() > kSemanticParameterLimit) fail("semantic parameters exceeds limit");
  for (const auto& kv : parameters->get_object()) {
    if (!is_bounded_text(json::view(kv.key()), kSemanticParameterKeyScalars)) fail("semantic parameter key is invalid");
    const auto& v = kv.value();
    // Strings must pass the text check, so an empty one is refused. Numbers, booleans and null
    // match neither branch and are accepted.
    if (v.is_string())
      require_semantic_text(&v, "semantic parameter value");
    else if (v.is_array() || v.is_object())
      fail("semantic parameter value must be scalar");
  }

  // An observed fact may leave belief out or set it to null. An inferred one needs an object when
  // it is "verified" or "hypothesis"; with "review" or "unknown" belief is optional and its type
  // is not looked at.
  auto* belief = member(*o, "belief");
  if (origin == "observed" && belief && !belief->is_null()) fail("observed semantic fact cannot carry belief");
  if (origin == "inferred" && (decision == "verified" || decision == "hypothesis") && !(belief && belief->is_object()))
    fail("inferred semantic fact requires belief");
  // This holds for both origins: an observed fact also needs `fit.status` equal to "valid" before
  // it may be called verified.
  if (decision == "verified") {
    auto* fit = member(*o, "fit");
    auto* status = fit && fit->is_object() ? member(fit->get_object(), "status") : nullptr;
    if (!status || !status->is_string() || status->get_string() != "valid")
      fail("verified semantic fact requires valid fit");
  }
}

// One member of the bundle's root. `key` and `value` point into the bundle text, so the bundle
// must not be changed or moved while these records are in use.
struct RootMember {
  std::string_view name;  // decoded
  std::string_view key;   // the key token as it stands
  std::string_view value;
  // True when the compact form is shorter than the span, which means there is white space to drop
  // on output.
  bool value_has_white_space = false;
  // Set on the later of two members with one name, after its value has been handed to the earlier
  // one; the output loop skips it.
  bool replaced = false;  // a later member of the same name carries the value
};

}  // namespace

// The result is a view into the string held by `v` and is valid only as long as that value is.
std::string_view require_semantic_text(const json::value* v, std::string_view label) {
  if (!v || !v->is_string()) fail(std::string(label) + " must be a string");
  auto s = json::view(v->get_string());
  if (!is_bounded_text(s, kSemanticTextScalars)) fail(std::string(label) + " is invalid");
  return s;
}

// The list is judged before the bundle is read, so a bad list is reported even if the bundle is
// broken too. With no list to attach, the bundle is not parsed at all.
std::string attach_semantic_objects(std::string bundle, const std::optional<json::value>& semantic_objects) {
  if (!semantic_objects || semantic_objects->is_null()) return bundle;
  auto* list = semantic_objects->if_array();
  if (!list) fail("semanticObjects must be an array");
  if (list->empty()) return bundle;
  if (list->size() > kSemanticObjectLimit) fail("semanticObjects exceeds item limit");
  {
    std::unordered_set<std::string_view> ids;
    ids.reserve(list->size());
    for (const auto& entry : *list) check_object(entry, ids);
  }
  // The item limit alone does not bound the size, since each object may carry many long texts.
  if (json::write_json_with_size_limit(*semantic_objects, kSemanticListByteLimit))
    fail("semanticObjects exceeds byte limit");

  // The root's members as spans; a repeated name keeps its first place and
  // its last value, as the program's reader does.
  TextArena arena;
  // The arena and this list stand outside the reader's block because the names found there are
  // read again when the output is put together.
  std::vector<RootMember> members;
  {
    scan::Reader r(bundle, arena);
    bool is_object = false;
    try {
      r.skip_ws();
      if (r.peek() == '{') {
        is_object = true;
        r.each_member(true, [&](std::string_view name, u64 key_at, u64 key_length) {
          auto v = r.scan_value(1);
          RootMember m{name, std::string_view(bundle).substr(key_at, key_length),
                       std::string_view(bundle).substr(v.begin, v.length), v.compact < v.length};
          // For {"a":1,"b":2,"a":3} the first "a" takes the value 3 and the second is marked,
          // giving {"a":3,"b":2}. At most one unmarked member exists per name, so the search
          // changes one entry at most.
          for (auto& earlier : members)
            if (!earlier.replaced && earlier.name == name) {
              earlier.value = m.value;
              earlier.value_has_white_space = m.value_has_white_space;
              m.replaced = true;
            }
          members.push_back(m);
        });
      } else {
        // Another kind of root is still scanned to its end, so broken JSON is reported as a parse
        // failure and only well-formed text reaches the object check below.
        r.scan_value(0);
      }
      r.skip_ws();
      // Text after the root, as in `{} x`, takes the same error path as a fault inside it.
      if (!r.at_end()) throw scan::SyntaxError{};
    } catch (const scan::SyntaxError&) {
      fail("시맨틱 번들 파싱 실패: " + scan::reader_message(bundle));
    }
    if (!is_object) fail("시맨틱 번들 루트가 객체가 아닙니다");
  }

  std::string out;
  out.reserve(bundle.size() + 64);
  out += '{';
  bool first = true;
  bool has_version = false, has_contract = false, has_objects = false;
  auto put_key = [&](const RootMember& m) {
    if (!first) out += ',';
    first = false;
    // A key spelled with escapes is written as the writer spells it.
    if (m.key.size() == m.name.size() + 2 && m.key.substr(1, m.name.size()) == m.name)
      out += m.key;
    else
      json::write_string(out, m.name);
    out += ':';
  };
  for (const auto& m : members) {
    if (m.replaced) continue;
    put_key(m);
    // For these three names the bundle's own value is dropped, whatever its type, and the flag
    // keeps the member from being appended a second time.
    if (m.name == "schemaVersion") {
      has_version = true;
      json::write_string(out, kSemanticSchemaVersion);
    } else if (m.name == "semanticContract") {
      has_contract = true;
      json::write_string(out, kSemanticContract);
    } else if (m.name == "semanticObjects") {
      has_objects = true;
      json::write_to(out, *semantic_objects);
    } else {
      scan::append_compact(out, m.value, m.value_has_white_space);
    }
  }
  // Shares `first` with `put_key`, so an empty root `{}` gets its first appended member without a
  // leading comma.
  auto append = [&](std::string_view name, auto write_value) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    write_value();
  };
  if (!has_version) append("schemaVersion", [&] { json::write_string(out, kSemanticSchemaVersion); });
  if (!has_contract) append("semanticContract", [&] { json::write_string(out, kSemanticContract); });
  if (!has_objects) append("semanticObjects", [&] { json::write_to(out, *semantic_objects); });
  out += '}';
  return out;
}

}  // namespace vq::transfer
