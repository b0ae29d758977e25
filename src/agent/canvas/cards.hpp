#pragma once
// The component cards of the agent screen's canvas: what the user makes,
// renames, merges and deletes, and where a run's canvas action lands. The
// page holds the cards (they are saved with the drawing's session); every
// change of them is computed here, so the text rules, the bounds of the
// canvas sent with a run and the classification by the concept vocabulary
// are the core's alone. A refused change throws vq::Error with its text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/canvas_types.hpp"
#include "util/json.hpp"

namespace vq::agent {

struct CanvasCard {
  std::string id;
  std::string name;
  std::vector<std::string> layers;
  std::vector<CanvasBucketTarget> buckets;
  bool operator==(const CanvasCard&) const = default;
};

// The drawing's layers and buckets as the connected program last reported them.
struct CanvasDrawingRows {
  std::vector<std::string> layers;
  std::vector<CanvasBucketTarget> buckets;
};

// The cards after a change, and what the change did in the user's words.
struct CardsChange {
  std::vector<CanvasCard> cards;
  std::string said;
};

// A fresh card id for each call.
using CardIdSource = std::function<std::string()>;

// The cards a run's canvas may carry, and the longest card name (the rule of
// the card names a run's action may give).
inline constexpr std::size_t kCanvasCardsMax = kCanvasComponentsMax;
inline constexpr std::size_t kCardNameMax = 255;
// The cards, written, within a share of what a saved session may hold.
inline constexpr std::size_t kCanvasCardsBytesMax = std::size_t{1} << 20;
// Groups of a classification when its action names no number.
inline constexpr std::size_t kClassifyGroupsDefault = 80;

inline constexpr std::string_view kCardNameInvalid =
    "카드 이름은 255자 이하로, 줄바꿈이나 제어 문자 없이 입력해 주세요.";
inline constexpr std::string_view kCardsFull = "카드는 512개까지 만들 수 있습니다.";
inline constexpr std::string_view kCardWithoutMembers = "카드에 담을 레이어나 버킷을 먼저 선택해 주세요.";
inline constexpr std::string_view kCardNotFound = "카드를 찾을 수 없습니다. 이미 지웠거나 합친 카드입니다.";
inline constexpr std::string_view kMergeNeedsTwo = "합칠 카드를 두 개 이상 골라 주세요.";
inline constexpr std::string_view kNothingToClassify = "분류할 레이어나 버킷이 없습니다.";
inline constexpr std::string_view kCardsTooLarge =
    "카드에 담긴 이름이 너무 많아 도면 세션에 저장할 수 없습니다. 카드를 나누거나 줄여 주세요.";
inline constexpr std::string_view kActionTargetsGone =
    "에이전트가 고른 레이어나 카드가 지금 캔버스에 없어 카드를 바꾸지 않았습니다.";
inline constexpr std::string_view kRestCardName = "기타";

// A layer or bucket the canvas of a run may carry (the text rules of the
// canvas check); others are shown but never sent.
bool is_usable_canvas_layer(std::string_view name);
bool is_usable_canvas_bucket(const CanvasBucketTarget& bucket);

CardsChange make_card(std::vector<CanvasCard> cards, std::string_view name, std::vector<std::string> layers,
                      std::vector<CanvasBucketTarget> buckets, const CardIdSource& new_id);
CardsChange rename_card(std::vector<CanvasCard> cards, std::string_view id, std::string_view name);
// The cards become one, in the place of the first of them.
CardsChange merge_cards(std::vector<CanvasCard> cards, const std::vector<std::string>& ids, std::string_view name,
                        const CardIdSource& new_id);
CardsChange delete_cards(std::vector<CanvasCard> cards, const std::vector<std::string>& ids);

// The whole drawing grouped as CAD users name their layers (layer
// standards, the concept vocabulary, Korean words): each layer, then each
// bucket, goes to the group its name belongs to, groups in their fixed
// order; names saying nothing go to the rest card "기타", last. With more
// groups than `max_groups` the largest max_groups - 1 stay (ties in the
// groups' order) and the others join the rest card.
struct ClassifiedGroup {
  std::string name;  // the group's label ("벽", "조명"), or "기타"
  std::vector<std::string> layers;
  std::vector<CanvasBucketTarget> buckets;
};
std::vector<ClassifiedGroup> classify_drawing(const CanvasDrawingRows& drawing, std::size_t max_groups);

// A run's canvas action (make_component, merge or classify) on the cards of
// the drawing that asked: a classification replaces every card.
CardsChange apply_canvas_action(std::vector<CanvasCard> cards, const json::object& action,
                                const CanvasDrawingRows& drawing, const CardIdSource& new_id);

// One change the page asks for, by its `op`: "make" {name, layers, buckets},
// "rename" {id, name}, "merge" {ids, name}, "delete" {ids} or "action"
// {action: a run's canvas action}.
CardsChange apply_card_change(std::vector<CanvasCard> cards, const json::object& change,
                              const CanvasDrawingRows& drawing, const CardIdSource& new_id);
// {cards, said}
json::object canvas_change_answer(const CardsChange& change);

inline constexpr std::string_view kLayersNotRead = "CAD 프로그램이 도면의 레이어를 알려 주지 않았습니다.";
inline constexpr std::string_view kBucketsNotRead = "CAD 프로그램이 도면의 버킷을 알려 주지 않았습니다.";
// The drawing as the panel shows it, from the plug-in's answer to
// "query-layers" (or "query-buckets" on a program that groups by category):
// {kind: "layers" | "buckets", layers: [{name, visible, frozen, objectCount,
// usable}], buckets: [{kind, id, name, visible, objectCount, usable}],
// limits: the bounds of the canvas a run carries}. `usable` says whether a
// run's canvas may carry the row. A refusal of the plug-in throws its text,
// a listing that cannot be read the text above.
json::object canvas_reading_answer(std::string_view platform, const json::value& answer);

// JSON forms: {id, name, layers, buckets}; reading throws vq::Error.
std::vector<CanvasCard> read_canvas_cards(const json::value& v);
CanvasDrawingRows read_canvas_drawing_rows(const json::value& v);
json::array write_canvas_cards(const std::vector<CanvasCard>& cards);

}  // namespace vq::agent
