// AskUserQuestion answered on the command line: the model's input (the
// structured form, or one legacy question with option strings) becomes the
// engine's question request, the prompter asks the user, and the questions
// and answers go back to the model as one JSON document.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/conversation/question_prompter.h"

namespace velq::cli::tool_executor {

// The request the input asks for; "invalid tool input JSON: ..." for an input
// of the wrong shape, "question or questions is required" without a usable
// question.
std::expected<runtime::permissions::QuestionPromptRequest, std::string> question_request_from_input(
    const nlohmann::json& input);

// Pretty JSON (keys sorted) of the questions, the answers and "status":
// "answered".
std::string format_question_answers(const runtime::permissions::QuestionPromptRequest& request,
                                    const std::vector<runtime::permissions::QuestionPromptAnswer>& answers);

// The whole call: reading, asking, the result; the prompter's error text is
// returned unchanged.
std::expected<std::string, std::string> execute_ask_user_question(runtime::permissions::QuestionPrompter& prompter,
                                                                  const nlohmann::json& input);

}  // namespace velq::cli::tool_executor
