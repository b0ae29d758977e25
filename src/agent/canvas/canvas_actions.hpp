#pragma once
// The final `respond` call of an agent run: its reply and at most one canvas
// component-card operation, held to what the request asked for and to ids
// the run's evidence holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_types.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::string_view kCanvasActionNotice =
    "캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.";

struct RespondActions {
  std::string reply;                  // trimmed; empty when absent
  std::vector<json::object> actions;  // entries whose `op` is a known op, whole
};

RespondActions parse_respond_actions(const json::value& arguments);
// The first action that `is_canvas_action_allowed` accepts, or none.
std::vector<json::object> filter_canvas_actions(std::vector<json::object> actions, CanvasActionIntent intent,
                                                const CanvasEvidenceIds& evidence);
bool is_canvas_action_allowed(CanvasActionIntent intent, const CanvasEvidenceIds& evidence,
                              const json::value& action);
bool is_valid_classify_action(const json::object& action);
bool is_valid_make_component_action(const json::object& action, const CanvasEvidenceIds& evidence);
bool is_valid_merge_action(const json::object& action, const CanvasEvidenceIds& evidence);

enum class IdListCheck { absent, valid, invalid };
IdListCheck check_action_id_list(const json::object& action, std::string_view key, std::size_t minimum,
                                 const std::vector<std::string>& allowed);

// The notice when no action was kept although a canvas change was asked for
// or the model returned one (`returned` actions, before the filter): a reply
// never claims a change the run did not make. Else the reply trimmed.
std::string build_canvas_action_notice(std::string_view reply, std::size_t returned, std::size_t kept,
                                       CanvasActionIntent intent);
inline constexpr std::string_view kNamedLayerMissingNotice =
    "명시한 레이어가 현재 캔버스에 없거나 유효하지 않아 모델 전체로 확장하지 않았고 화면을 변경하지 "
    "않았습니다. `0`이 아닌 현재 도면의 정확한 레이어명을 지정해 다시 요청해 주세요.";

// Why an object display request changed nothing, when it found no approved
// target and showed nothing; else none. The closing text and the display
// notice both say it.
std::optional<std::string> unfound_display_target_notice(const CanvasTargetingState& state);
// A fixed refusal when an object display request could not be carried out
// safely; else the text trimmed.
std::string build_display_refusal_notice(std::string_view text, const CanvasTargetingState& state);

}  // namespace vq::agent
