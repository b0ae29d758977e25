/*
 * Works out from the lower-cased request and the canvas context what a run may touch, and stores
 * it in the run and its verification state. prepare_run_targets is the entry point: it derives the
 * action mode, layer scope and investigation terms with the helpers above it, then gathers
 * approved targets and evidence ids from the object evidence. Phrase tables are searched as
 * substrings, word tables through request_has_word. The run's intent, request_lower, platform and
 * tools are read here, so they must be set first.
 */
#include "agent/run/targeting.hpp"

#include <array>

#include "agent/canvas/canvas_context.hpp"
#include "agent/classification_scope.hpp"
#include "agent/display_request.hpp"
#include "agent/request_intent.hpp"
#include "agent/text_rules.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

using namespace std::string_view_literals;

// A hit on one of these gives CanvasActionMode::none, whatever else the request says. They are
// matched as substrings, so variants that differ by a space or by the apostrophe need their own
// entry.
constexpr std::array kNegations = {
    "분류하지"sv, "그룹화하지"sv, "병합하지"sv, "합치지"sv, "묶지"sv, "하면 안"sv, "해선 안"sv, "해서는 안"sv, "해도 안"sv,
    "해제"sv, "분리"sv, "금지"sv, "don't"sv, "don\u2019t"sv, "cannot"sv, "can't"sv, "不要分类"sv, "不要 分类"sv,
    "不要分组"sv, "不要 分组"sv, "不要合并"sv, "不要 合并"sv, "别分类"sv, "别分组"sv, "别合并"sv, "禁止分类"sv,
    "禁止分组"sv, "禁止合并"sv, "请勿分类"sv, "请勿分组"sv, "请勿合并"sv, "不分类"sv, "不分组"sv, "不合并"sv};
// As substrings these would also hit "note" or "whenever", so they are matched as words.
constexpr std::array kNegationWords = {"not"sv, "never"sv};
// Some entries keep the question mark because the bare syllables occur in plain statements: "하나"
// also means "one".
constexpr std::array kQuestions = {
    "설명"sv, "어떻게"sv, "되는지"sv, "괜찮은지"sv, "검토"sv, "해야 할까"sv, "해야할까"sv, "해도 될까"sv, "해도될까"sv,
    "해야 하나"sv, "해야하나"sv, "해도 돼"sv, "해도돼"sv, "할까?"sv, "될까?"sv, "하나?"sv, "돼?"sv, "如何"sv, "为什么"sv,
    "查询"sv, "吗"sv, "can i"sv, "could i"sv, "may i"sv, "is it okay"sv};
// "how" is contained in "show", so matching these as substrings would turn display requests into
// questions.
constexpr std::array kQuestionWords = {"why"sv, "how"sv, "what"sv, "which"sv, "where"sv, "explain"sv, "should"sv};
// Counts as a question only when no grouping phrase or word is present; "group these and tell me
// the result" is still an action.
constexpr std::array kTellMe = {"알려"sv, "tell me"sv};
// Used only to decide whether kTellMe applies, which is why merge and group wording are mixed
// here. The mode itself is chosen from kMergePhrases and kGroupPhrases.
constexpr std::array kGroupingPhrases = {"분류해"sv, "분류하세요"sv, "분류하라"sv, "그룹화해"sv, "그룹화하세요"sv, "그룹화하라"sv,
                                         "병합해"sv, "병합하세요"sv, "합쳐"sv, "묶어"sv, "묶으세요"sv, "묶으라"sv, "묶자"sv,
                                         "分类"sv, "分组"sv, "合并"sv};
constexpr std::array kGroupingWords = {"classify"sv, "group"sv, "merge"sv};
constexpr std::array kMergePhrases = {"병합"sv, "합쳐"sv, "合并"sv};
constexpr std::array kGroupPhrases = {"분류해"sv, "분류하"sv, "그룹화해"sv, "그룹화하"sv, "묶어"sv,
                                      "묶으"sv, "묶자"sv, "分类"sv, "分组"sv};
// One of these makes compute_layer_scope take the layers from the context's selection instead of
// searching the text for names.
constexpr std::array kSelectedPhrases = {"선택한 레이어"sv, "선택된 레이어"sv, "현재 레이어"sv,
                                         "selected layer"sv, "selected layers"sv, "current layer"sv};
// Korean attaches particles directly to the noun, so "레이어에서" must still count as the layer word
// although another letter follows it.
constexpr std::array kParticles = {"에"sv, "의"sv, "로"sv, "만"sv, "를"sv, "가"sv, "는"sv,
                                   "와"sv, "과"sv, "중"sv, "에서"sv, "부터"sv, "까지"sv};
// A layer may really be called "on" or "in". In "on layers" the word is read as a preposition, not
// as that layer's name.
constexpr std::array kGenericEnglish = {"from"sv, "on"sv, "in"sv, "at"sv, "by"sv, "of"sv};
constexpr std::array kGenericSelected = {"현재"sv, "current"sv, "selected"sv, "선택한"sv, "선택된"sv};
constexpr std::string_view kLayerKo = "레이어";

bool has_any_word(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (request_has_word(text, w)) return true;
  return false;
}

// ASCII is decided here without the text helper. Underscore and hyphen are not word characters, so
// they form a boundary next to a name.
bool is_word_char(char32_t c) {
  if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return c >= 170 && text::is_alphanumeric(c);
}

// Steps back to the start of the previous UTF-8 character by passing over continuation bytes
// (10xxxxxx). Needs i > 0, since the first decrement would wrap at zero. After one three-byte
// Hangul syllable, index 3 becomes 0.
std::size_t prev_index(std::string_view s, std::size_t i) {
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}
// The index is taken by value, so the advance made by next_scalar is lost and the caller's
// position stays put.
char32_t scalar_at(std::string_view s, std::size_t i) { return text::next_scalar(s, i); }

// Returns the index just after the last character that is not a delimiter, or 0 when only
// delimiters come before pos.
std::size_t skip_separators_back(std::string_view s, std::size_t pos) {
  while (pos > 0) {
    auto p = prev_index(s, pos);
    if (!is_name_delimiter(scalar_at(s, p))) break;
    pos = p;
  }
  return pos;
}
std::size_t skip_separators_forward(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    auto next = pos;
    // next_scalar moves next past the character; pos takes that value only once the character
    // proves to be a delimiter.
    if (!is_name_delimiter(text::next_scalar(s, next))) break;
    pos = next;
  }
  return pos;
}

// Tells whether the text before start, ignoring delimiters, ends in a layer word, as in "layer
// walls" with start at "walls".
bool preceded_by_layer_word(std::string_view s, std::size_t start) {
  auto head = s.substr(0, skip_separators_back(s, start));
  if (head.ends_with(kLayerKo)) return true;
  for (auto w : {"layers"sv, "layer"sv}) {
    if (!head.ends_with(w)) continue;
    auto at = head.size() - w.size();
    // The English word needs a left boundary: "player" ends with "layer", but the "p" before it
    // rules it out.
    if (at == 0 || !is_word_char(scalar_at(head, prev_index(head, at)))) return true;
  }
  return false;
}

// Counterpart for "walls layer". The Korean word is accepted at the end of the text, before a
// non-word character, or before one of kParticles.
bool followed_by_layer_word(std::string_view s, std::size_t end) {
  auto rest = s.substr(skip_separators_forward(s, end));
  if (rest.starts_with(kLayerKo)) {
    auto after = rest.substr(kLayerKo.size());
    if (after.empty() || !is_word_char(scalar_at(after, 0))) return true;
    for (auto p : kParticles)
      if (after.starts_with(p)) return true;
  }
  return starts_with_word(rest, "layers") || starts_with_word(rest, "layer");
}

bool contains_name_ci(const std::vector<std::string>& names, std::string_view name) {
  for (auto& n : names)
    if (text::iequals_ascii(n, name)) return true;
  return false;
}
// Keeps the first spelling and the insertion order; a later name that differs only in ASCII case
// is dropped.
void push_unique_ci(std::vector<std::string>& names, std::string_view name) {
  if (!contains_name_ci(names, name)) names.emplace_back(name);
}

// Names of a single character, such as "0" or "A", are too short to be told from ordinary text, so
// they never enter the scope.
bool usable_layer_name(std::string_view trimmed) {
  return text::scalar_count(trimmed) >= 2 && is_valid_context_text(trimmed, 512);
}

// Finds places where a layer's name stands next to a layer word; a bare name is not a mention.
// Results come in the order of ctx.layers, and one layer can give several, so the caller sorts and
// thins them out.
std::vector<LayerMention> collect_mentions(std::string_view req, const CanvasContext& ctx, bool selected_phrase) {
  std::vector<LayerMention> out;
  for (const auto& layer : ctx.layers) {
    auto name = text::trim(layer.name);
    if (!usable_layer_name(name)) continue;
    std::string lower = text::to_lower(name);
    // An empty needle would match at each position and advance the search by zero, so the loop
    // below would not end.
    if (lower.empty()) continue;
    bool generic_en = std::find(kGenericEnglish.begin(), kGenericEnglish.end(), lower) != kGenericEnglish.end();
    bool generic_sel = std::find(kGenericSelected.begin(), kGenericSelected.end(), lower) != kGenericSelected.end();
    for (std::size_t pos = req.find(lower); pos != std::string_view::npos; pos = req.find(lower, pos + lower.size())) {
      std::size_t end = pos + lower.size();
      // The neighbouring characters; an empty optional means the name touches the start or end of
      // the request.
      std::optional<char32_t> p, n;
      if (pos > 0) p = scalar_at(req, prev_index(req, pos));
      if (end < req.size()) n = scalar_at(req, end);
      bool a = preceded_by_layer_word(req, pos);
      bool b = followed_by_layer_word(req, end);
      bool g = false;
      if (b) {
        auto after = req.substr(skip_separators_forward(req, end));
        bool layer_after = starts_with_word(after, "layers") || starts_with_word(after, "layer");
        g = (generic_en && layer_after) || (selected_phrase && !a && generic_sel);
      }
      // With text before the name and no layer word there, a layer word must follow and the left
      // side must be a boundary: for a layer "walls", "hide walls layer" counts and "drywalls
      // layer" does not. Without a layer word after it, one must come before and the right side
      // must be a boundary, so "layer walls2" does not mention "walls".
      bool mention;
      if (!a && p) mention = b && !is_word_char(*p) && !g;
      else if (b) mention = !g;
      else if (n) mention = a && !is_word_char(*n);
      else mention = a;
      // Stores the layer's own spelling, while the offsets are byte positions in the lower-cased
      // request.
      if (mention) out.push_back(LayerMention{std::string(name), pos, end, a, b});
    }
  }
  return out;
}

// Detects two names claiming the same layer word, as in "walls layer doors". The arguments may
// come in either order.
bool only_layer_word_between(std::string_view req, const LayerMention& x, const LayerMention& y) {
  const auto& first = x.start <= y.start ? x : y;
  const auto& second = x.start <= y.start ? y : x;
  // Overlapping spans have no gap, and the unsigned subtraction below would wrap.
  if (first.end > second.start) return false;
  return is_layer_word(req.substr(first.end, second.start - first.end));
}

// Partial or truncated evidence approves nothing: both candidate loops in prepare_run_targets
// require this.
bool evidence_is_complete(const CanvasObjectEvidence& e) {
  return e.status == "ready" && e.coverage == "full" && !e.truncated;
}

bool is_dwg(std::string_view platform) { return platform == "autocad" || platform == "zwcad" || platform == "gstarcad"; }

}  // namespace

// The order of tests sets the priority: negation, question, merge, then grouping. A request that
// asks to merge and group therefore yields merge.
CanvasActionMode compute_canvas_action_mode(std::string_view intent, std::string_view r) {
  if (intent != "mutation") return CanvasActionMode::none;
  if (contains_any(r, kNegations) || has_any_word(r, kNegationWords)) return CanvasActionMode::none;
  bool grouping = contains_any(r, kGroupingPhrases) || has_any_word(r, kGroupingWords);
  if (contains_any(r, kQuestions) || has_any_word(r, kQuestionWords) || (!grouping && contains_any(r, kTellMe)))
    return CanvasActionMode::none;
  if (contains_any(r, kMergePhrases) || request_has_word(r, "merge")) return CanvasActionMode::merge;
  // The bare noun "그룹화" counts only when the request also names layers or components; the other
  // forms are enough alone.
  bool group = contains_any(r, kGroupPhrases) ||
               (r.find("그룹화") != std::string_view::npos &&
                (r.find(kLayerKo) != std::string_view::npos || r.find("컴포넌트") != std::string_view::npos)) ||
               request_has_word(r, "classify") || request_has_word(r, "group");
  if (!group) return CanvasActionMode::none;
  // Grouping limited by wording such as "only" makes one component from what was named; without
  // such a limit it becomes a classification.
  if (request_restricts_classification_ko(r) || request_restricts_classification_en(r) ||
      request_restricts_classification_zh(r) || r.find("仅") != std::string_view::npos ||
      r.find("只") != std::string_view::npos)
    return CanvasActionMode::make_component;
  return CanvasActionMode::classify;
}

// Empty names with both flags false means that no layer limit applies. unresolved means a layer
// was referred to but could not be pinned down; overflow means too many were named.
LayerScope compute_layer_scope(std::string_view req, const std::optional<CanvasContext>& context) {
  LayerScope scope;
  bool selected_phrase = contains_any(req, kSelectedPhrases);
  bool layer_word = selected_phrase || req.find(kLayerKo) != std::string_view::npos ||
                    request_has_word(req, "layer") || request_has_word(req, "layers");
  // Without a context there is no layer list to check against, so a mere layer word already leaves
  // the scope unresolved.
  if (!context) {
    scope.unresolved = layer_word;
    return scope;
  }
  if (!selected_phrase) {
    auto mentions = collect_mentions(req, *context, selected_phrase);
    // This order decides who wins a clash, because the loop keeps a mention only if it does not
    // collide with one already kept.
    sort_mentions_by_span(mentions);
    std::vector<LayerMention> kept;
    for (auto& m : mentions) {
      // Spans are half-open: [5,10) and [8,12) collide, [5,10) and [10,14) do not. Sharing a
      // single layer word is a collision too.
      bool drop = false;
      for (auto& k : kept)
        if ((m.start < k.end && k.start < m.end) || only_layer_word_between(req, m, k)) drop = true;
      if (!drop) kept.push_back(m);
    }
    // Restores the order of the request, which push_unique_ci then carries over into the names.
    sort_mentions_by_start(kept);
    for (auto& k : kept) push_unique_ci(scope.names, k.layer_name);
    scope.unresolved = layer_word && scope.names.empty();
  } else {
    // A request about the selected layers with nothing selected is unresolved. So is one where a
    // selected name is absent from the context's layers, even if others were found.
    bool missing = context->selected_layer_names.empty();
    for (const auto& selected : context->selected_layer_names) {
      auto want = text::trim(selected);
      bool found = false;
      for (const auto& layer : context->layers) {
        auto name = text::trim(layer.name);
        if (!text::iequals_ascii(name, want)) continue;
        found = true;
        if (usable_layer_name(name)) push_unique_ci(scope.names, name);
        break;
      }
      if (!found) missing = true;
    }
    scope.unresolved = missing;
  }
  // A seventeenth name empties the list instead of cutting it, so callers cannot mistake part of
  // the request for its whole scope. Clearing unresolved leaves overflow as the single reason.
  if (scope.names.size() > kMaxLayerScope) {
    scope.names.clear();
    scope.overflow = true;
    scope.unresolved = false;
  }
  return scope;
}

// Widens the evidence's concepts with other words a drawing may use: "sofa" gives "sofa", "couch"
// and "소파". Without a context or evidence the list is empty.
std::vector<std::string> compute_investigation_terms(const std::optional<CanvasContext>& context) {
  std::vector<std::string> terms;
  if (!context || !context->object_evidence) return terms;
  for (const auto& concept_name : context->object_evidence->target_concepts) {
    push_unique_ci(terms, concept_name);
    if (concept_name == "bed") push_unique_ci(terms, "침대");
    else if (concept_name == "desk") push_unique_ci(terms, "책상");
    else if (concept_name == "sofa") {
      push_unique_ci(terms, "couch");
      push_unique_ci(terms, "소파");
    } else if (concept_name == "chair") {
      push_unique_ci(terms, "seat");
      push_unique_ci(terms, "의자");
    } else if (concept_name == "table") {
      push_unique_ci(terms, "테이블");
    }
  }
  // Cuts from the end, so earlier concepts keep their terms.
  if (terms.size() > kMaxInvestigationTerms) terms.resize(kMaxInvestigationTerms);
  return terms;
}

bool has_query_entities_tool(const std::vector<AgentToolSpec>& tools) {
  for (auto& t : tools)
    if (t.name == "query-entities") return true;
  return false;
}

void prepare_run_targets(AgentRunContext& run, const SoftwareAgentRunInput& input) {
  const auto& req = run.request_lower;
  const auto& ctx = input.canvas_context;
  // Points into input and is used only during this call; null stands for either no context or no
  // evidence.
  const CanvasObjectEvidence* evidence = ctx && ctx->object_evidence ? &*ctx->object_evidence : nullptr;
  run.canvas_action_mode = compute_canvas_action_mode(run.intent, req);
  auto scope = compute_layer_scope(req, ctx);
  run.layer_scope = scope.names;
  run.layer_scope_unresolved = scope.unresolved;
  run.layer_scope_overflow = scope.overflow;

  bool display = detect_display_request(run.intent, input.text);
  // Object display needs evidence to be checked against, whereas an unresolved layer scope blocks
  // a display request even without any.
  bool object_display = display && evidence;
  bool scope_invalid = display && scope.unresolved;
  bool scope_overflow = object_display && scope.overflow;

  AgentVerificationState& s = run.verification;
  // Drops what an earlier preparation left behind, so all fields must be filled after this line.
  s = AgentVerificationState{};
  if (display && !scope_invalid && !scope_overflow && evidence && evidence_is_complete(*evidence)) {
    for (const auto& c : evidence->candidates) {
      if (!is_approved_object_candidate(c.decision, c.source, c.posterior)) continue;
      // An empty scope admits all approved candidates; otherwise one of the candidate's layers in
      // the scope is enough.
      if (!scope.names.empty()) {
        bool in_scope = false;
        for (auto& l : c.layer_names) in_scope = in_scope || contains_name_ci(scope.names, l);
        if (!in_scope) continue;
      }
      if (!c.locator) continue;
      // The kind of locator decides how a target is checked later: block names must first be
      // expanded by a query, object ids are compared as ids, and buckets are compared as whole
      // targets.
      switch (c.locator->type) {
        case CanvasObjectLocator::Type::block_name:
          push_unique_ci(s.approved_block_names, c.locator->block_name);
          break;
        case CanvasObjectLocator::Type::object_ids:
          for (auto& id : c.locator->ids) push_unique_ci(s.approved_object_ids, id);
          break;
        case CanvasObjectLocator::Type::bucket:
          if (std::find(s.approved_bucket_targets.begin(), s.approved_bucket_targets.end(), c.locator->target) ==
              s.approved_bucket_targets.end())
            s.approved_bucket_targets.push_back(c.locator->target);
          break;
      }
    }
  }

  // These ids bound canvas actions, so they are collected whether or not the request is about
  // display, and without regard to the layer scope.
  CanvasActionEvidence ids;
  if (ctx)
    for (auto& comp : ctx->components) push_unique_ci(ids.component_ids, comp.id);
  if (evidence && evidence_is_complete(*evidence)) {
    for (const auto& c : evidence->candidates) {
      if (!is_approved_object_candidate(c.decision, c.source, c.posterior)) continue;
      for (auto& l : c.layer_names) push_unique_ci(ids.layer_names, l);
      if (c.locator && c.locator->type == CanvasObjectLocator::Type::bucket)
        push_unique_ci(ids.bucket_ids, c.locator->target.id);
    }
  }
  // Without object evidence, the drawing's own layers, as the connected
  // program reported them to the screen, and the buckets the user selected
  // are evidence too (and what the run lists itself, as it goes): otherwise
  // a card could never be made. Evidence sent bounds the action to what it
  // approves.
  const bool widen = !evidence;
  // Evidence that is present but incomplete also keeps this branch off, leaving only the component
  // ids.
  if (ctx && widen) {
    for (auto& l : ctx->layers) push_unique_ci(ids.layer_names, l.name);
    for (auto& b : ctx->selected_bucket_targets) push_unique_ci(ids.bucket_ids, b.id);
  }
  run.investigation_terms = compute_investigation_terms(ctx);

  bool approved = !s.approved_block_names.empty() || !s.approved_object_ids.empty() ||
                  !s.approved_bucket_targets.empty();
  // Asks for a search of the drawing only when evidence exists, nothing was approved, and the
  // search can be carried out: a listed platform, terms to look for and the query tool. Requiring
  // it otherwise would leave the preparation gate waiting for a step that cannot happen.
  bool investigation = object_display && !scope_invalid && !scope_overflow && !approved && is_dwg(run.platform) &&
                       !run.investigation_terms.empty() && has_query_entities_tool(run.tools);

  bool confirmation = request_has_confirmation_words(input.text);
  s.investigation_terms = run.investigation_terms;
  s.investigation_layers = scope.names;
  s.evidence_ids = ids;
  s.widen_evidence_with_drawing = widen;
  // The delete words and the confirmation must both be in this request's text; either alone leaves
  // deletion unconfirmed.
  s.delete_confirmed = request_has_delete_words(input.text) && confirmation;
  s.script_requested = request_has_script_words(req);
  s.bulk_unconfirmed = request_has_all_scope_words(run.platform, input.text) && !confirmation;
  s.confirmation_given = confirmation;
  s.approved_targets_present = approved;
  s.object_display_requested = object_display;
  s.hide_refused = request_has_hide_words(input.text);
  s.object_investigation_required = investigation;
  // Taken from the display-dependent flags, not from the raw scope, so a layer problem in another
  // kind of request does not set them.
  s.named_layer_missing = scope_invalid;
  s.layer_range_overflow = scope_overflow;
}

}  // namespace vq::agent
