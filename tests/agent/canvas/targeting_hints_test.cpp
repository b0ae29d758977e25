/*
 * Checks the Korean instructions built from a CanvasTargetingState and the two list helpers that
 * feed them. The state's lists decide which text comes out: bucket targets win, then approved
 * blocks still to be queried, then the merged ids to display. Texts are compared whole, so a
 * changed space or particle fails.
 */
#include <gtest/gtest.h>

#include "agent/canvas/targeting_hints.hpp"

namespace vq::agent {
namespace {

TEST(TargetingHints, InvestigationHintExactText) {
  // A default state still gives a complete text: the empty terms print as [] and the layers part
  // is left out.
  CanvasTargetingState s;
  EXPECT_EQ(build_object_investigation_hint(s),
            "사전 객체 후보가 비어 있어 정확한 DWG 메타데이터 조사가 남아 있다. query-entities를 queryTerms:[], "
            "types:[\"BlockReference\"], spaceMode:\"model\", limit:80, offset:0으로 정확히 한 번 호출하라. "
            "queryMatches가 블록명 또는 레이어의 완전한 토큰과 실제로 일치하는 handle만 실행 후보가 되며, 없으면 "
            "추측하지 말라.");
  // Quotes inside a term are escaped as in JSON, and the layers part now stands between spaceMode
  // and limit.
  s.investigation_terms = {"chair", "의자", "say \"hi\""};
  s.investigation_layers = {"A-FURN", "가구"};
  EXPECT_EQ(build_object_investigation_hint(s),
            "사전 객체 후보가 비어 있어 정확한 DWG 메타데이터 조사가 남아 있다. query-entities를 "
            "queryTerms:[\"chair\",\"의자\",\"say \\\"hi\\\"\"], types:[\"BlockReference\"], spaceMode:\"model\", "
            "layers:[\"A-FURN\",\"가구\"], limit:80, offset:0으로 정확히 한 번 호출하라. queryMatches가 블록명 또는 "
            "레이어의 완전한 토큰과 실제로 일치하는 handle만 실행 후보가 되며, 없으면 추측하지 말라.");
}

TEST(TargetingHints, BucketTargetsComeFirst) {
  CanvasTargetingState s;
  // Blocks and object ids are filled as well, to show that neither appears in the text once a
  // bucket target exists.
  s.approved_block_names = {"DOOR_A"};
  s.approved_object_ids = {"1A"};
  s.approved_bucket_targets = {{"category", "OST_Doors", "Doors"}, {"family", "F, 1", "Single (Flush)"}};
  EXPECT_EQ(build_approved_block_hint(s),
            "E0 또는 τ 이상으로 승인된 버킷 후보가 있다. 다음 kind/id/name을 하나도 바꾸거나 빼지 말고 targets에 넣어 "
            "focus-buckets를 실제 실행한 뒤에만 respond하라: category:OST_Doors (Doors), family:F, 1 (Single (Flush))");
}

TEST(TargetingHints, PendingBlocksAreQueriedFirst) {
  CanvasTargetingState s;
  // "CH, 2" is one name that contains the list separator. It is printed as it stands, so the
  // hint's "WIN-1, CH, 2" holds two names.
  s.approved_block_names = {"Door_A", "WIN-1", "CH, 2"};
  // Differs from the approved "Door_A" only in letter case, which is enough to count as queried.
  // The rest keep their approved order.
  s.queried_block_names = {"door_a"};
  s.investigation_layers = {"A-DOOR", "A-WIN"};
  EXPECT_EQ(pending_approved_block_names(s), (std::vector<std::string>{"WIN-1", "CH, 2"}));
  EXPECT_EQ(build_approved_block_hint(s),
            "τ 이상 GNB로 승인된 블록 후보가 있다. 다음 정확한 blockName을 각각 limit:2000, "
            "layers:[\"A-DOOR\",\"A-WIN\"]로 query-block-instances에 조회하라: WIN-1, CH, 2. 모든 조회가 끝난 뒤 "
            "반환된 전체 handle로 isolate-objects를 실제 실행하고 나서만 respond하라.");
  // Without layers the whole layers clause goes, and the particle attaches to the limit instead.
  s.investigation_layers.clear();
  s.queried_block_names = {"DOOR_A", "win-1"};
  EXPECT_EQ(build_approved_block_hint(s),
            "τ 이상 GNB로 승인된 블록 후보가 있다. 다음 정확한 blockName을 각각 limit:2000로 "
            "query-block-instances에 조회하라: CH, 2. 모든 조회가 끝난 뒤 반환된 전체 handle로 isolate-objects를 "
            "실제 실행하고 나서만 respond하라.");
}

TEST(TargetingHints, DisplayOfTheMergedIds) {
  CanvasTargetingState s;
  s.approved_block_names = {"Door_A"};
  // With its only block queried nothing is pending, so the hint moves on to the display step.
  s.queried_block_names = {"DOOR_A"};
  s.approved_object_ids = {"1A2B", "3C", "1a2b"};
  s.block_instance_handles = {"1a2b", "4D", "3c", "4d"};
  // Object ids come before instance handles and the first spelling is kept: "1a2b", "3c" and "4d"
  // are dropped as repeats of 1A2B, 3C and 4D.
  EXPECT_EQ(merge_names_dedup_ignore_case(s), (std::vector<std::string>{"1A2B", "3C", "4D"}));
  EXPECT_EQ(build_approved_block_hint(s),
            "승인된 객체 locator와 검증된 블록 인스턴스 조회가 준비됐다. 다음 ID와 handle의 합집합 전체를 ids에 넣어 "
            "isolate-objects 또는 select-objects를 실제 실행한 뒤에만 respond하라: 1A2B, 3C, 4D");
  EXPECT_TRUE(merge_names_dedup_ignore_case(CanvasTargetingState{}).empty());
  s.approved_object_ids.clear();
  // With the object ids gone, the handles' own spelling and order show through.
  EXPECT_EQ(merge_names_dedup_ignore_case(s), (std::vector<std::string>{"1a2b", "4D", "3c"}));
}

TEST(TargetingHints, QueriedNameMustMatchWholly) {
  CanvasTargetingState s;
  s.approved_block_names = {"DOOR", "문"};
  // Neither a longer name nor a prefix marks "DOOR" as queried.
  s.queried_block_names = {"DOOR_A", "DOO", "문"};
  EXPECT_EQ(pending_approved_block_names(s), (std::vector<std::string>{"DOOR"}));
}

}  // namespace
}  // namespace vq::agent
