#include "tarnveldo/rules/idle/sagemaker_proposal.hpp"

#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/rules/proposal_text.hpp"

namespace tarnveldo::rules::idle {

std::string evidence_or_unknown(const core::Finding& finding, std::string_view key) {
  auto it = finding.evidence.find(key);
  return it == finding.evidence.end() ? std::string("?") : plain_text(*it);
}

ProposalTexts sagemaker_proposal(std::string_view rule_id, const core::Finding& finding,
                                 const SageMakerProposalTexts& t) {
  const ProposalSubject subject = proposal_subject(rule_id, finding);
  const std::string& name = subject.id;
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;

  // "aws sagemaker COMMAND --NAME-OPTION NAME --region REGION".
  const auto command = [&](std::string_view verb) {
    std::string text = "aws sagemaker ";
    text.append(verb).append(" ").append(t.name_option).append(" ").append(name).append(" --region ").append(region);
    return text;
  };
  const std::string action = command(t.action_command);

  ProposalTexts out;
  std::string notice(t.noun);
  notice.append(" ").append(name).append(" is $STATUS, not InService. Aborting.");
  std::string question(t.prompt);
  question.append(" ").append(name).append("?");
  std::string done(t.done_message);
  done.append(name).append(t.done_tail);
  out.script = short_script_banner(subject, name) + join_lines({
      "",
      "STATUS=$(" + command(t.describe_command) + " --query '" + std::string(t.status_query) + "' --output text)",
      "if [ \"$STATUS\" != \"InService\" ]; then",
      "  echo \"" + notice + "\"",
      "  exit 1",
      "fi",
      "",
      yes_prompt_lines(question),
      "",
      action,
      "echo \"" + done + "\"",
  });

  std::string address(t.terraform_type);
  address.append(".idle_").append(terraform_suffix(name));
  out.terraform = short_title_line(rule, name) + "\n";
  out.terraform.append(t.terraform_comment).append(terraform_removed_block_compact(address));

  std::string subject_line(t.subject);
  subject_line.append(name).append(" in ").append(region);
  out.workflow = workflow_text({
      .name = "remediate-" + name,
      .manual_trigger = true,
      .channel = "slack",
      .message = {std::move(subject_line), std::string(t.detail_line)},
      .approvers = "resource-owner",
      .action = action,
  });
  return out;
}

}  // namespace tarnveldo::rules::idle
