/*
 * Reduces a tool's input schema to a small set of keywords and then checks the result. Cleaning
 * copies the permitted keys recursively, settles each type to a single string and fills in missing
 * ones; validation walks the cleaned tree on its own and changes nothing. A schema that still
 * breaks a rule costs the tool its parameters, not its declaration.
 */
#include "agent/canvas/tool_schemas.hpp"

#include "util/log.hpp"

namespace vq::agent {

namespace {

constexpr std::string_view kSubset[] = {"type",     "enum",     "format",     "items",
                                        "required", "nullable", "properties", "description"};

bool in_subset(std::string_view key) {
  for (auto k : kSubset)
    if (k == key) return true;
  return false;
}


// Declared ahead because this function and the nested helper call each other.
json::value sanitize_node(const json::value& node, bool root, std::size_t depth);

// Past the depth bound a nested node becomes null, which no rule accepts.
json::value sanitize_nested(const json::value& node, std::size_t depth) {
  if (depth > kMaxSchemaDepth) return nullptr;
  return sanitize_node(node, false, depth);
}

json::value sanitize_node(const json::value& node, bool root, std::size_t depth) {
  // A schema that is not an object, such as true, is returned as it is, and validation then
  // refuses it.
  if (!node.is_object()) return node;
  json::object out;
  for (const auto& m : node.get_object()) {
    std::string_view key = json::view(m.key());
    if (!in_subset(key)) continue;
    const auto& v = m.value();
    if (key == "items") {
      if (v.is_array()) {
        json::array items;
        for (const auto& e : v.get_array()) items.push_back(sanitize_nested(e, depth + 1));
        out[key] = std::move(items);
      } else {
        out[key] = sanitize_nested(v, depth + 1);
      }
    } else if (key == "properties" && v.is_object()) {
      json::object props;
      // The keys here are property names, not schema keywords, so they skip the keyword filter: a
      // property called "title" stays.
      for (const auto& p : v.get_object()) props[p.key()] = sanitize_nested(p.value(), depth + 1);
      out[key] = std::move(props);
    } else {
      out[key] = v;
    }
  }
  // The first type other than "null" wins: ["null","integer","string"] becomes "integer" with
  // nullable set, and ["null"] alone becomes "string" with nullable set.
  if (auto* t = out.if_contains("type"); t && t->is_array()) {
    bool had_null = false;
    std::string_view chosen;
    for (const auto& e : t->get_array()) {
      if (!e.is_string()) continue;
      auto s = json::view(e.get_string());
      if (s == "null") had_null = true;
      else if (chosen.empty()) chosen = s;
    }
    // The chosen text is a view into the array about to be replaced, so it has to be copied before
    // the assignment.
    json::string type(chosen.empty() ? std::string_view("string") : chosen);
    *t = std::move(type);
    if (had_null) out["nullable"] = true;
  }
  // These defaults must follow the copying and type steps, as they only fill what is still
  // missing. Properties go before enum, so a node with both becomes "object".
  if (out.contains("properties") && !out.contains("type")) out["type"] = "object";
  if (out.contains("enum") && !out.contains("type")) out["type"] = "string";
  if (auto* t = out.if_contains("type"); t && t->is_string() && json::view(t->get_string()) == "array" &&
                                         !out.contains("items")) {
    json::object items;
    items["type"] = "string";
    out["items"] = std::move(items);
  }
  // A nested node with only a description becomes a "string". The root is exempt, so an empty root
  // schema stays empty.
  if (!root && !out.contains("type") && !out.contains("properties") && !out.contains("items") &&
      !out.contains("enum"))
    out["type"] = "string";
  return out;
}

bool validate_node(const json::value& node, std::size_t depth) {
  if (depth > kMaxSchemaDepth || !node.is_object()) return false;
  const auto& o = node.get_object();
  for (const auto& m : o)
    if (!in_subset(json::view(m.key()))) return false;
  auto* type = o.if_contains("type");
  if (type && !type->is_string()) return false;
  // A missing type reads as an empty name, so properties without the type "object" are refused.
  std::string_view type_name = type ? json::view(type->get_string()) : std::string_view();
  auto* props = o.if_contains("properties");
  auto* items = o.if_contains("items");
  if (props && type_name != "object") return false;
  if (!props && type_name == "array" && !items) return false;
  if (props) {
    if (!props->is_object()) return false;
    for (const auto& p : props->get_object())
      if (!validate_node(p.value(), depth + 1)) return false;
  }
  if (items) {
    // Both forms of items are followed, a list of schemas and a single one, each a level deeper.
    if (items->is_array()) {
      for (const auto& e : items->get_array())
        if (!validate_node(e, depth + 1)) return false;
    } else if (!validate_node(*items, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

json::value sanitize_tool_schema(const json::value& schema, bool root) { return sanitize_node(schema, root, 0); }

bool validate_sanitized_schema(const json::value& schema) { return validate_node(schema, 0); }

std::optional<json::value> clean_tool_parameters(std::string_view tool_name, const json::value& input_schema) {
  if (input_schema.is_null()) return std::nullopt;
  auto cleaned = sanitize_tool_schema(input_schema, true);
  if (!validate_sanitized_schema(cleaned)) {
    log::f("[agent] tool '{}' schema failed Gemini validation after sanitize; declaring without parameters",
           tool_name);
    return std::nullopt;
  }
  return cleaned;
}

}  // namespace vq::agent
