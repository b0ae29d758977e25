/*
 * Checks a model's tool call against size limits and the tool's input schema, spots deleting
 * scripts, and counts identical calls in a row. check_tool_call_arguments is the entry for
 * arguments and hands single parameters to validate_tool_parameter_types, which recurses into
 * arrays. The repeat check reduces a call to a text signature over key-sorted JSON and keeps its
 * only state in the caller's AgentLoopGuard. Refusals are returned as text, with an empty optional
 * for a pass.
 */
#include "agent/run/tool_checks.hpp"

#include <algorithm>

#include "agent/request_intent.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// A "type" member: a string must match, an array passes when any of its
// strings matches, anything else checks nothing.
bool type_member_matches(const json::value& value, const json::value* type) {
  if (!type) return true;
  if (type->is_string()) return json_type_matches(value, type->get_string());
  if (const auto* names = type->if_array()) {
    return std::any_of(names->begin(), names->end(),
                       [&](const json::value& n) { return n.is_string() && json_type_matches(value, n.get_string()); });
  }
  return true;
}

}  // namespace

// "number" also accepts integers, while "integer" goes by how the value is stored, so a double
// such as 2.0 fails. An unknown type name checks nothing.
bool json_type_matches(const json::value& value, std::string_view type_name) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "number") return value.is_number();
  if (type_name == "integer") return value.is_int64() || value.is_uint64();
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  return true;
}

// Looks at type, enum and items only, and returns the first refusal. A schema that is not an
// object accepts any value.
std::optional<std::string> validate_tool_parameter_types(std::string_view name, const json::value& value,
                                                         const json::value& property_schema) {
  const auto* schema = property_schema.if_object();
  if (!schema) return std::nullopt;
  if (!type_member_matches(value, schema->if_contains("type"))) {
    return "파라미터 타입이 맞지 않습니다: " + std::string(name);
  }
  if (const auto* e = schema->if_contains("enum"); e && e->is_array()) {
    const auto& allowed = e->get_array();
    // The enum is compared with the whole value. For an array parameter, limits on single elements
    // belong in the enum under "items".
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      return "허용되지 않은 파라미터 값입니다: " + std::string(name);
    }
  }
  if (const auto* items = schema->if_contains("items"); items && value.is_array()) {
    for (const auto& element : value.get_array()) {
      // Elements are checked under the parameter's own name, so the refusal names the parameter
      // and not the position.
      if (auto refusal = validate_tool_parameter_types(name, element, *items)) return refusal;
    }
  }
  return std::nullopt;
}

// Size limits come first and hold even for a tool without a usable schema. After that the order is
// overall type, required members, unknown members, then each known member's value.
std::optional<std::string> check_tool_call_arguments(const AgentToolSpec& spec, const json::value& arguments) {
  const auto* args = arguments.if_object();
  if (args) {
    const auto* ids = args->if_contains("ids");
    // Exactly 5000 ids pass; 5001 are refused.
    if (ids && ids->is_array() && ids->get_array().size() > kMaxToolCallIds) {
      return "ids 항목이 너무 많습니다 (" + std::to_string(ids->get_array().size()) + "개 > 최대 " +
             std::to_string(kMaxToolCallIds) + "개)";
    }
  }
  // Measures the serialized bytes, not characters: 512 * 1024 = 524288 still passes.
  if (json::write(arguments).size() > kMaxToolCallArgumentBytes) return "도구 파라미터가 너무 큽니다 (512KB 초과)";

  const auto* schema = spec.input_schema.if_object();
  if (!schema) return std::nullopt;
  if (!type_member_matches(arguments, schema->if_contains("type"))) return "도구 파라미터가 스키마 타입과 맞지 않습니다";
  // Reached when the schema states no type or one that fits; the member checks below need an
  // object and would dereference null.
  if (!args) return "도구 파라미터는 JSON 객체여야 합니다";
  if (const auto* required = schema->if_contains("required"); required && required->is_array()) {
    for (const auto& r : required->get_array()) {
      if (!r.is_string()) continue;
      const auto* v = args->if_contains(r.get_string());
      // An explicit null counts as missing for a required parameter.
      if (!v || v->is_null()) return "필수 파라미터가 없습니다: " + std::string(r.get_string());
    }
  }
  const auto* props_value = schema->if_contains("properties");
  const auto* props = props_value ? props_value->if_object() : nullptr;
  // Only a literal false closes the parameter list, and only if the schema lists properties; a
  // schema object given here is not evaluated.
  if (const auto* extra = schema->if_contains("additionalProperties");
      props && extra && extra->is_bool() && !extra->get_bool()) {
    for (const auto& kv : *args) {
      if (!props->contains(kv.key())) return "스키마에 없는 파라미터입니다: " + std::string(kv.key());
    }
  }
  if (props) {
    for (const auto& kv : *args) {
      const auto* property = props->if_contains(kv.key());
      // Gets here only when extra parameters are allowed, so there is no schema to check this one
      // against.
      if (!property) continue;
      if (auto refusal = validate_tool_parameter_types(kv.key(), kv.value(), *property)) return refusal;
    }
  }
  return std::nullopt;
}

bool detect_destructive_script(const json::value& arguments) {
  const auto* o = arguments.if_object();
  if (!o) return false;
  const json::value* code = o->if_contains("code");
  // "script" is consulted only when "code" is absent.
  if (!code) code = o->if_contains("script");
  if (!code || !code->is_string()) return false;
  std::string_view script = code->get_string();
  if (request_has_delete_words(script)) return true;
  // The markers are written in lower case, so "(ENTDEL" is found only after lowering.
  const std::string lowered = text::ascii_lower(script);
  for (std::string_view marker : {"doc.objects.delete", "deleteobjects", "erase_entities", "(entdel", "vla-delete",
                                  "vla-erase", "(ssdel", ".delete("}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

json::value canonicalize_json_value(const json::value& value) {
  if (const auto* o = value.if_object()) {
    // Sorts pointers, because the source object is const and this avoids copying the values.
    // Inserting in sorted order then makes the written JSON independent of the model's key order.
    std::vector<const json::object::value_type*> members;
    for (const auto& kv : *o) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    json::object out;
    for (const auto* kv : members) out[kv->key()] = canonicalize_json_value(kv->value());
    return out;
  }
  if (const auto* a = value.if_array()) {
    json::array out;
    // Array order carries meaning, so elements are canonicalized but not sorted.
    for (const auto& e : *a) out.push_back(canonicalize_json_value(e));
    return out;
  }
  return value;
}

// Null and {} both give the bare tool name, so a call without arguments counts as the same call
// either way. Otherwise the form is tool::{"a":1}.
std::string tool_call_signature(std::string_view tool, const json::value& arguments) {
  if (arguments.is_null() || (arguments.is_object() && arguments.get_object().empty())) return std::string(tool);
  std::string sig(tool);
  sig += "::";
  try {
    sig += json::write(canonicalize_json_value(arguments));
  } catch (...) {
    // All inputs of one tool that fail to serialize share this signature, so they still count as
    // repeats.
    sig = std::string(tool) + "::__unserializable-input__";
  }
  return sig;
}

std::optional<LoopGuardTrip> check_tool_call_repeat(AgentLoopGuard& guard, std::string_view tool,
                                                    const json::value& arguments) {
  if (!guard.enabled) return std::nullopt;
  std::string sig = tool_call_signature(tool, arguments);
  // Must be computed before last_signature is overwritten. Calls A, A, B, A give counts 1, 2, 1,
  // 1.
  const std::uint32_t count = guard.last_signature && *guard.last_signature == sig ? guard.repeat_count + 1 : 1;
  guard.last_signature = sig;
  guard.repeat_count = count;
  // With a threshold of 3 the third identical call trips. The count is kept after a trip, so a
  // further identical call trips again.
  if (count < std::max<std::uint32_t>(guard.threshold, 1)) return std::nullopt;
  auto sep = sig.find("::");
  return LoopGuardTrip{sep == std::string::npos ? sig : sig.substr(0, sep), count};
}

}  // namespace vq::agent
