#include "tarnveldo/rules/idle/sagemaker_proposal.hpp"

#include "tarnveldo/core/schemas.hpp"
#include "tarnveldo/rules/proposal_text.hpp"

namespace tarnveldo::rules::idle {

std::string evidence_or_unknown(const core::Finding& finding, std::string_view key) {
  auto it = finding.evidence.find(key);
  return it == finding.evidence.end() ? std::string("?") : plain_text(*it);
}

SageMakerProposal sagemaker_proposal(std::string_view rule_id, const core::Finding& finding,
                                     const SageMakerProposalTexts& t) {
  const ProposalSubject subject = proposal_subject(rule_id, finding);
  const std::string& name = subject.id;
  const std::string& region = subject.region;
  const std::string& rule = subject.rule;

  SageMakerProposal out;
  std::string& s = out.script;
  s.append("#!/bin/bash\n# Tarnveldo — ").append(rule).append(": ").append(name);
  s.append("\nset -euo pipefail\n\nSTATUS=$(aws sagemaker ").append(t.describe_command).append(" ");
  s.append(t.name_option).append(" ").append(name).append(" --region ").append(region);
  s.append(" --query '").append(t.status_query).append("' --output text)\n");
  s.append("if [ \"$STATUS\" != \"InService\" ]; then\n  echo \"").append(t.noun).append(" ").append(name);
  s.append(" is $STATUS, not InService. Aborting.\"\n  exit 1\nfi\n\nread -p \"").append(t.prompt).append(" ");
  s.append(name).append("? Type YES: \" CONFIRM\n");
  s.append("if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n\naws sagemaker ");
  s.append(t.action_command).append(" ").append(t.name_option).append(" ").append(name);
  s.append(" --region ").append(region).append("\necho \"").append(t.done_message).append(name);
  s.append(t.done_tail).append("\"\n");

  std::string& tf = out.terraform;
  tf.append("# Tarnveldo — ").append(rule).append(": ").append(name).append("\n").append(t.terraform_comment);
  tf.append("removed {\n  from = ").append(t.terraform_type).append(".idle_").append(terraform_suffix(name));
  tf.append("\n  lifecycle { destroy = true }\n}\n");

  std::string& w = out.workflow;
  w.append("name: remediate-").append(name);
  w.append("\ntrigger: manual\nsteps:\n  - notify:\n      channel: slack\n      message: |\n        ");
  w.append(t.subject).append(name).append(" in ").append(region).append("\n        ").append(t.detail_line);
  w.append("\n  - approve:\n      timeout: 48h\n      approvers: [resource-owner]\n  - execute:\n      action: aws sagemaker ");
  w.append(t.action_command).append(" ").append(t.name_option).append(" ").append(name);
  w.append(" --region ").append(region).append("\n");
  return out;
}

}  // namespace tarnveldo::rules::idle
