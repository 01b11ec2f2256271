#pragma once
// The stop / delete proposal of the idle SageMaker rules: one script that re-checks the
// resource's status, asks for YES and runs one command; a Terraform `removed` block; and an
// approval workflow. The rules pass only the texts that differ.

#include <string>
#include <string_view>

#include "tarnveldo/rules/proposal_text.hpp"

namespace tarnveldo::core {
class Finding;
}

namespace tarnveldo::rules::idle {

struct SageMakerProposalTexts {
  std::string_view describe_command;   // "describe-notebook-instance"
  std::string_view name_option;        // "--notebook-instance-name"
  std::string_view status_query;       // "NotebookInstanceStatus"
  std::string_view noun;               // "Notebook", in the status message
  std::string_view prompt;             // "Stop notebook instance", before "? Type YES: "
  std::string_view action_command;     // "stop-notebook-instance"
  std::string_view done_message;       // "Stop requested for ", before the name
  std::string_view done_tail;          // after the name, up to the closing quote
  std::string_view terraform_comment;  // comment lines after the header, each ended; may be empty
  std::string_view terraform_type;     // "aws_sagemaker_notebook_instance"
  std::string_view subject;            // "Idle SageMaker notebook "
  std::string detail_line;             // the message's second line, without its indentation
};

// The plain text of evidence entry `key`, or "?" when the finding lacks it.
std::string evidence_or_unknown(const core::Finding& finding, std::string_view key);

// The three texts for `finding`: its resource id and region pass through the shell-argument
// whitelist (a refused value fails the proposal with the sanitizer's error).
ProposalTexts sagemaker_proposal(std::string_view rule_id, const core::Finding& finding,
                                 const SageMakerProposalTexts& texts);

}  // namespace tarnveldo::rules::idle
