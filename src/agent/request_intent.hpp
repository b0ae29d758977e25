#pragma once
// Fixed keyword rules on the user's request (Korean, English, Chinese): its
// intent, the delete/confirmation/script/all-scope predicates, and the tools
// offered in one planning turn by their intent gates.
#include <string_view>
#include <vector>

#include "agent/tool_catalog.hpp"

namespace vq::agent {

// "query", "view", "mutation" or "question".
std::string_view classify_request_intent(std::string_view platform, std::string_view request);

// The text must already be lower-cased.
bool request_has_mutation_word(std::string_view text_lower);
bool request_has_delete_words(std::string_view request);
// Confirmation words count only as words of their own (a Korean ending may
// follow the longer Korean words); any refusal phrase cancels them.
bool request_has_confirmation_words(std::string_view request);
// The text must already be lower-cased.
bool request_has_script_words(std::string_view request_lower);
// A bulk change that is not a deletion.
bool request_has_all_scope_words(std::string_view platform, std::string_view request);

// The tools of one planning turn, in list order; refers into `tools`.
std::vector<const AgentToolSpec*> select_agent_tools(const std::vector<AgentToolSpec>& tools,
                                                     std::string_view request_lower, bool unlock_gated);

}  // namespace vq::agent
