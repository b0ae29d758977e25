/*
 * Makes every change to the canvas cards and turns plug-in listings into the rows the screen
 * shows. apply_card_change reads a change from JSON and calls the matching card function; its
 * `action` form goes on to apply_canvas_action, which also covers classifying the drawing. Each
 * operation takes the cards by value, and a success ends in cards_settled, which checks the limits
 * and pairs the new list with a sentence saying what was done. A refusal is thrown as Error, so
 * the caller's own list stays as it was. No state is kept between calls.
 */
#include "agent/canvas/cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "agent/canvas/canvas_actions.hpp"
#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/layer_standards.hpp"
#include "cad/listing.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

[[noreturn]] void cards_refuse(std::string_view text) { throw Error(std::string(text)); }

// The longest refusal of a plug-in passed on to the panel.
constexpr std::size_t kPluginRefusalMax = 500;

std::string cards_checked_name(std::string_view name) {
  if (!is_valid_context_text(name, kCardNameMax)) cards_refuse(kCardNameInvalid);
  return std::string(name);
}

// Appends what `from` holds that `to` has not, in order.
template <typename T>
void cards_add_missing(std::vector<T>& to, const std::vector<T>& from) {
  // Since `to` grows during the loop, repeats inside `from` are dropped too. Comparison is exact,
  // so `Wall` and `WALL` both stay, and buckets are equal only if kind, id and name all match.
  for (const auto& x : from)
    if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(x);
}

// The change, once the cards still fit what a run and a saved session carry.
CardsChange cards_settled(std::vector<CanvasCard> cards, std::string said) {
  // Runs after shrinking changes as well, so a deletion that still leaves too many cards is
  // refused.
  if (cards.size() > kCanvasCardsMax) cards_refuse(kCardsFull);
  // The limit is on the written JSON, not on the strings in memory. A true result means the text
  // went past it.
  if (json::write_json_with_size_limit(write_canvas_cards(cards), kCanvasCardsBytesMax)) cards_refuse(kCardsTooLarge);
  return {std::move(cards), std::move(said)};
}

// The cards at `at` (in card order) made one, in the place of the first.
CardsChange cards_merge_at(std::vector<CanvasCard> cards, std::vector<std::size_t> at, std::string name,
                     const CardIdSource& new_id) {
  // Sorting puts the members in card order, and removing repeats makes a card named twice count
  // once: {3, 1, 3} becomes {1, 3}, while {2, 2} becomes {2} and is refused.
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  if (at.size() < 2) cards_refuse(kMergeNeedsTwo);
  // The merged card gets a new id, so none of the old ids refers to it. The id is drawn only after
  // the count has passed.
  CanvasCard merged{new_id(), std::move(name), {}, {}};
  for (auto i : at) {
    cards_add_missing(merged.layers, cards[i].layers);
    cards_add_missing(merged.buckets, cards[i].buckets);
  }
  std::string said = fmt::format("카드 {}개를 합침: {}", at.size(), merged.name);
  cards[at.front()] = std::move(merged);
  // Erases from the highest index down so that the lower ones stay right, and stops before the
  // first, which now holds the merged card. For {1, 3, 4} it erases 4, then 3, and keeps 1.
  for (auto i = at.size(); i-- > 1;) cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(at[i]));
  return cards_settled(std::move(cards), std::move(said));
}

// The result points into `in` and is good only while that vector is unchanged; null means no
// match. The first match wins.
const std::string* cards_find_ci(const std::vector<std::string>& in, std::string_view name) {
  for (const auto& x : in)
    if (x.size() == name.size() && text::iequals_ascii(x, name)) return &x;
  return nullptr;
}

// Lenient, unlike cards_texts: a missing list or an element that is not a text is skipped without
// an error. It is used on actions that have already been through their is_valid check.
std::vector<std::string> cards_strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* v = json::find(o, key); v && v->is_array())
    for (const auto& x : v->as_array())
      if (x.is_string()) out.emplace_back(json::view(x.get_string()));
  return out;
}

// Reading -------------------------------------------------------------------

[[noreturn]] void cards_bad(std::string_view path, std::string_view detail) {
  throw Error(fmt::format("{}: {}", path, detail));
}

// Returns a reference into `o`, so the object must outlive its use. A null member is found and
// passed on; the type readers then refuse it.
const json::value& cards_member(const json::object& o, std::string_view path, std::string_view key) {
  const auto* v = json::find(o, key);
  if (!v) cards_bad(path, fmt::format("missing field `{}`", key));
  return *v;
}

std::string cards_text(const json::value& v, std::string_view path) {
  if (!v.is_string()) cards_bad(path, fmt::format("invalid type: {}, expected a string", json::describe_value(v)));
  return std::string(json::view(v.get_string()));
}

const json::array& cards_array(const json::value& v, std::string_view path) {
  if (!v.is_array()) cards_bad(path, fmt::format("invalid type: {}, expected a sequence", json::describe_value(v)));
  return v.as_array();
}

std::vector<std::string> cards_texts(const json::value& v, std::string_view path) {
  std::vector<std::string> out;
  const auto& a = cards_array(v, path);
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(cards_text(a[i], fmt::format("{}[{}]", path, i)));
  return out;
}

std::vector<CanvasBucketTarget> cards_buckets(const json::value& v, std::string_view path) {
  std::vector<CanvasBucketTarget> out;
  const auto& a = cards_array(v, path);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // read_bucket_target does not know its place in the list, so the index is added to its error
    // here.
    try {
      out.push_back(read_bucket_target(a[i]));
    } catch (const Error& e) {
      cards_bad(fmt::format("{}[{}]", path, i), e.what());
    }
  }
  return out;
}

// Writes exactly the three members that read_bucket_target accepts; a fourth would make saved
// cards unreadable.
json::object cards_bucket_json(const CanvasBucketTarget& b) { return {{"kind", b.kind}, {"id", b.id}, {"name", b.name}}; }

}  // namespace

bool is_usable_canvas_layer(std::string_view name) { return is_valid_context_text(name, kCanvasNameMax); }

bool is_usable_canvas_bucket(const CanvasBucketTarget& b) { return is_valid_bucket_target_text(b); }

CardsChange make_card(std::vector<CanvasCard> cards, std::string_view name, std::vector<std::string> layers,
                      std::vector<CanvasBucketTarget> buckets, const CardIdSource& new_id) {
  // The id is drawn before the name is checked, so a refused call can use one up.
  CanvasCard card{new_id(), cards_checked_name(name), {}, {}};
  cards_add_missing(card.layers, layers);
  cards_add_missing(card.buckets, buckets);
  // Tested after the lists are copied, and either list alone is enough: a card may hold only
  // layers or only buckets.
  if (card.layers.empty() && card.buckets.empty()) cards_refuse(kCardWithoutMembers);
  if (cards.size() >= kCanvasCardsMax) cards_refuse(kCardsFull);
  std::string said = fmt::format("카드 만듦: {}", card.name);
  cards.push_back(std::move(card));
  return cards_settled(std::move(cards), std::move(said));
}

// The id must match exactly. Another card may already have the same name; that is not refused.
CardsChange rename_card(std::vector<CanvasCard> cards, std::string_view id, std::string_view name) {
  auto it = std::find_if(cards.begin(), cards.end(), [&](const CanvasCard& c) { return c.id == id; });
  if (it == cards.end()) cards_refuse(kCardNotFound);
  it->name = cards_checked_name(name);
  std::string said = fmt::format("카드 이름 바꿈: {}", it->name);
  return cards_settled(std::move(cards), std::move(said));
}

CardsChange merge_cards(std::vector<CanvasCard> cards, const std::vector<std::string>& ids, std::string_view name,
                        const CardIdSource& new_id) {
  // The name is checked before the ids are looked up, so a bad name is reported even when a card
  // is missing too.
  std::string checked = cards_checked_name(name);
  std::vector<std::size_t> at;
  for (const auto& id : ids) {
    auto it = std::find_if(cards.begin(), cards.end(), [&](const CanvasCard& c) { return c.id == id; });
    if (it == cards.end()) cards_refuse(kCardNotFound);
    // Positions are collected as given, repeats included; cards_merge_at sorts them and removes
    // the repeats. One unknown id refuses the whole merge.
    at.push_back(static_cast<std::size_t>(it - cards.begin()));
  }
  return cards_merge_at(std::move(cards), std::move(at), std::move(checked), new_id);
}

CardsChange delete_cards(std::vector<CanvasCard> cards, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  auto before = cards.size();
  // Unknown ids are passed over as long as one card goes: with only `a` on the canvas, {a, x}
  // deletes one card, but {x} alone is refused.
  std::erase_if(cards, [&](const CanvasCard& c) { return gone.contains(c.id); });
  auto n = before - cards.size();
  if (n == 0) cards_refuse(kCardNotFound);
  return cards_settled(std::move(cards), fmt::format("카드 {}개를 지움", n));
}

// Sorts layers and buckets into named groups by their names and gathers the rest in one last
// group. Both kinds share one numbering: with 3 layers and 2 buckets, items 0 to 2 are layers and
// item 4 is the second bucket.
std::vector<ClassifiedGroup> classify_drawing(const CanvasDrawingRows& drawing, std::size_t max_groups) {
  const auto& labels = classification_group_labels();
  // Per group (in the groups' order) the indices of its items; layers first, then buckets.
  const std::size_t n_layers = drawing.layers.size();
  std::vector<std::vector<std::size_t>> by_group(labels.size());
  std::vector<std::size_t> rest;
  auto place = [&](std::string_view name, std::size_t item) {
    if (auto g = classification_group_of(name)) by_group[*g].push_back(item);
    else rest.push_back(item);
  };
  for (std::size_t i = 0; i < n_layers; ++i) place(drawing.layers[i], i);
  for (std::size_t i = 0; i < drawing.buckets.size(); ++i) place(drawing.buckets[i].name, n_layers + i);

  std::vector<std::size_t> named;
  for (std::size_t c = 0; c < labels.size(); ++c)
    if (!by_group[c].empty()) named.push_back(c);
  // At least one group is always allowed, which also keeps `cap - 1` below from wrapping round.
  const std::size_t cap = std::max<std::size_t>(max_groups, 1);
  // The rest takes up a place of its own. With 5 named groups, some unplaced items and a cap of 4,
  // 6 exceeds 4: the 3 largest groups stay, 2 join the rest, and 4 groups come out. With a cap of
  // 1 everything lands in the rest.
  if (named.size() + (rest.empty() ? 0 : 1) > cap) {
    // The largest stay; the others join the rest, all in the drawing's order.
    auto kept = named;
    // A stable sort, so groups of equal size keep the label order and the same drawing gives the
    // same result.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](std::size_t a, std::size_t b) { return by_group[a].size() > by_group[b].size(); });
    kept.resize(cap - 1);
    // Goes back from size order to label order, for the output and because the binary search below
    // needs sorted input.
    std::sort(kept.begin(), kept.end());
    for (auto c : named)
      if (!std::binary_search(kept.begin(), kept.end(), c)) rest.insert(rest.end(), by_group[c].begin(), by_group[c].end());
    // Item numbers follow the drawing, so sorting them puts the merged-in items back in its order,
    // layers before buckets.
    std::sort(rest.begin(), rest.end());
    named = std::move(kept);
  }

  auto group = [&](std::string name, const std::vector<std::size_t>& items) {
    ClassifiedGroup g{std::move(name), {}, {}};
    for (auto i : items) {
      // Undoes the shared numbering: below `n_layers` it is a layer index, otherwise the bucket
      // index plus `n_layers`.
      if (i < n_layers) g.layers.push_back(drawing.layers[i]);
      else g.buckets.push_back(drawing.buckets[i - n_layers]);
    }
    return g;
  };
  std::vector<ClassifiedGroup> out;
  for (auto c : named) out.push_back(group(std::string(labels[c]), by_group[c]));
  // An empty drawing reaches this point with no groups and gives an empty result, which
  // apply_canvas_action refuses.
  if (!rest.empty()) out.push_back(group(std::string(kRestCardName), rest));
  return out;
}

CardsChange apply_canvas_action(std::vector<CanvasCard> cards, const json::object& action,
                                const CanvasDrawingRows& drawing, const CardIdSource& new_id) {
  auto op = json::get_string(action, "op").value_or("");
  // Built from the drawing and the cards as they are now, so make_component and merge are checked
  // against what exists at this moment and not at the time the action was written.
  CanvasEvidenceIds known;
  known.layer_names = drawing.layers;
  for (const auto& b : drawing.buckets) known.bucket_ids.push_back(b.id);
  for (const auto& c : cards) known.component_ids.push_back(c.id);

  if (op == "classify") {
    if (!is_valid_classify_action(action)) cards_refuse(kActionTargetsGone);
    auto max = json::get_int(action, "maxGroups");
    auto groups = classify_drawing(drawing, max ? static_cast<std::size_t>(*max) : kClassifyGroupsDefault);
    if (groups.empty()) cards_refuse(kNothingToClassify);
    // Classifying starts a new list: the cards that were passed in are not carried over.
    std::vector<CanvasCard> classified;
    for (auto& g : groups) classified.push_back({new_id(), std::move(g.name), std::move(g.layers), std::move(g.buckets)});
    auto n = classified.size();
    return cards_settled(std::move(classified), fmt::format("카드 {}개로 분류함", n));
  }
  if (op == "make_component") {
    if (!is_valid_make_component_action(action, known)) cards_refuse(kActionTargetsGone);
    // The drawing's spelling of each name the model gave.
    std::vector<std::string> layers;
    // cards_find_ci gives null when nothing matches, so this dereference depends on the check
    // above having refused names that the drawing lacks.
    for (const auto& l : cards_strings(action, "layerNames")) layers.push_back(*cards_find_ci(drawing.layers, l));
    std::vector<CanvasBucketTarget> buckets;
    for (const auto& id : cards_strings(action, "bucketIds"))
      for (const auto& b : drawing.buckets)
        if (b.id.size() == id.size() && text::iequals_ascii(b.id, id)) {
          // The drawing's whole bucket is taken, because the action carries only its id. The first
          // bucket with that id wins.
          buckets.push_back(b);
          break;
        }
    return make_card(std::move(cards), json::get_string(action, "name").value_or(""), std::move(layers),
                     std::move(buckets), new_id);
  }
  if (op == "merge") {
    if (!is_valid_merge_action(action, known)) cards_refuse(kActionTargetsGone);
    std::vector<std::size_t> at;
    for (const auto& id : cards_strings(action, "componentIds"))
      for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id.size() == id.size() && text::iequals_ascii(cards[i].id, id)) {
          // Only positions are gathered; cards_merge_at orders them and still refuses if fewer
          // than two different cards remain.
          at.push_back(i);
          break;
        }
    return cards_merge_at(std::move(cards), std::move(at), cards_checked_name(json::get_string(action, "name").value_or("")),
                    new_id);
  }
  // Reached for an unknown `op` and also for a missing one, which was read as an empty text.
  cards_refuse(kActionTargetsGone);
}

// Reads strictly, with errors that name the member, such as `change.name`. Only the members of the
// chosen `op` are looked up, so a rename needs no `layers` and extra members are ignored.
CardsChange apply_card_change(std::vector<CanvasCard> cards, const json::object& change,
                              const CanvasDrawingRows& drawing, const CardIdSource& new_id) {
  auto field = [&](std::string_view key) -> const json::value& { return cards_member(change, "change", key); };
  auto path = [](std::string_view key) { return fmt::format("change.{}", key); };
  auto op = cards_text(field("op"), "change.op");
  if (op == "make")
    return make_card(std::move(cards), cards_text(field("name"), path("name")), cards_texts(field("layers"), path("layers")),
                     cards_buckets(field("buckets"), path("buckets")), new_id);
  if (op == "rename")
    return rename_card(std::move(cards), cards_text(field("id"), path("id")), cards_text(field("name"), path("name")));
  if (op == "merge")
    return merge_cards(std::move(cards), cards_texts(field("ids"), path("ids")), cards_text(field("name"), path("name")),
                       new_id);
  if (op == "delete") return delete_cards(std::move(cards), cards_texts(field("ids"), path("ids")));
  if (op == "action") {
    const auto& action = field("action");
    if (!action.is_object()) cards_bad(path("action"), fmt::format("invalid type: {}, expected a map", json::describe_value(action)));
    return apply_canvas_action(std::move(cards), action.as_object(), drawing, new_id);
  }
  cards_bad("change.op", fmt::format("unknown variant `{}`, expected one of `make`, `rename`, `merge`, `delete`, `action`", op));
}

json::object canvas_change_answer(const CardsChange& change) {
  return {{"cards", write_canvas_cards(change.cards)}, {"said", change.said}};
}

// Turns a plug-in's listing answer into rows for the screen. Only an explicit `success: false`
// counts as a refusal; an answer without that member goes on to the listing reader, which may
// still reject it.
json::object canvas_reading_answer(std::string_view platform, const json::value& answer) {
  const bool buckets = cad::lists_buckets(platform);
  if (const auto* o = answer.if_object()) {
    if (const auto* ok = o->if_contains("success"); ok && ok->is_bool() && !ok->get_bool()) {
      // The plug-in's own words, bounded: it is not ours to trust.
      for (std::string_view key : {"error", "message"}) {
        const auto* m = o->if_contains(key);
        if (!m || !m->is_string()) continue;
        // Control characters are removed before trimming, so a text left blank is skipped and
        // `message` gets its turn after `error`. If neither has words, the fixed message is used.
        auto said = text::strip_controls(m->get_string());
        if (auto t = text::trim(said); !t.empty()) cards_refuse(text::cut_scalars(t, kPluginRefusalMax));
      }
      cards_refuse(buckets ? kBucketsNotRead : kLayersNotRead);
    }
  }
  // An unknown visibility or count is sent as null, which keeps it apart from false and 0.
  auto flag = [](const std::optional<bool>& b) { return b ? json::value(*b) : json::value(nullptr); };
  auto count = [](const std::optional<std::uint64_t>& n) { return n ? json::value(*n) : json::value(nullptr); };
  json::array layers, bucket_rows;
  if (buckets) {
    auto listed = cad::read_bucket_listing(answer);
    if (!listed) cards_refuse(kBucketsNotRead);
    bucket_rows.reserve(listed->size());
    for (auto& b : *listed) {
      // Has to be worked out before the next statement moves the texts out of `b`. Rows that fail
      // the text rule are still sent, marked as not usable.
      bool usable = is_usable_canvas_bucket({b.kind, b.id, b.name});
      bucket_rows.push_back(json::object{{"kind", std::move(b.kind)}, {"id", std::move(b.id)}, {"name", std::move(b.name)},
                                         {"visible", flag(b.visible)}, {"objectCount", count(b.object_count)},
                                         {"usable", usable}});
    }
  } else {
    auto listed = cad::read_layer_listing(answer);
    if (!listed) cards_refuse(kLayersNotRead);
    layers.reserve(listed->size());
    for (auto& l : *listed) {
      // As with the buckets, this must come before the name is moved away.
      bool usable = is_usable_canvas_layer(l.name);
      layers.push_back(json::object{{"name", std::move(l.name)}, {"visible", flag(l.visible)}, {"frozen", l.frozen},
                                    {"objectCount", count(l.object_count)}, {"usable", usable}});
    }
  }
  // The bounds a run's canvas keeps, so the screen says so before a run.
  json::object limits{{"layers", kCanvasLayersMax}, {"selected", kCanvasSelectedMax}, {"cards", kCanvasCardsMax}};
  // Both lists are present in every answer; the one that does not fit `kind` is empty.
  return {{"kind", buckets ? "buckets" : "layers"},
          {"layers", std::move(layers)},
          {"buckets", std::move(bucket_rows)},
          {"limits", std::move(limits)}};
}

// All four members of a card are required, even when its lists are empty. Only the shape is
// checked here: card count, name rule and byte size are left to the card operations.
std::vector<CanvasCard> read_canvas_cards(const json::value& v) {
  std::vector<CanvasCard> cards;
  const auto& a = cards_array(v, "cards");
  cards.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto path = fmt::format("cards[{}]", i);
    if (!a[i].is_object()) cards_bad(path, fmt::format("invalid type: {}, expected struct CanvasCard", json::describe_value(a[i])));
    const auto& o = a[i].as_object();
    CanvasCard c;
    c.id = cards_text(cards_member(o, path, "id"), path + ".id");
    c.name = cards_text(cards_member(o, path, "name"), path + ".name");
    c.layers = cards_texts(cards_member(o, path, "layers"), path + ".layers");
    c.buckets = cards_buckets(cards_member(o, path, "buckets"), path + ".buckets");
    cards.push_back(std::move(c));
  }
  return cards;
}

// A list that is missing reads as empty, since a drawing may have only layers or only buckets, but
// null is refused as not being a sequence.
CanvasDrawingRows read_canvas_drawing_rows(const json::value& v) {
  CanvasDrawingRows rows;
  if (!v.is_object()) cards_bad("drawing", fmt::format("invalid type: {}, expected struct CanvasDrawingRows", json::describe_value(v)));
  const auto& o = v.as_object();
  if (const auto* l = json::find(o, "layers")) rows.layers = cards_texts(*l, "drawing.layers");
  if (const auto* b = json::find(o, "buckets")) rows.buckets = cards_buckets(*b, "drawing.buckets");
  return rows;
}

// Writes the shape that read_canvas_cards reads. cards_settled measures this same output, so any
// member added here counts towards the byte limit.
json::array write_canvas_cards(const std::vector<CanvasCard>& cards) {
  json::array out;
  out.reserve(cards.size());
  for (const auto& c : cards) {
    json::array layers(c.layers.begin(), c.layers.end());
    json::array buckets;
    for (const auto& b : c.buckets) buckets.push_back(cards_bucket_json(b));
    out.push_back(json::object{{"id", c.id}, {"name", c.name}, {"layers", std::move(layers)}, {"buckets", std::move(buckets)}});
  }
  return out;
}

}  // namespace vq::agent
