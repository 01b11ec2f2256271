#include "tarnveldo/output/explanation.hpp"

namespace tarnveldo::output {

namespace {

bool has_text(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

}  // namespace

std::string build_remediation_explanation(const core::Finding& /*finding*/, const core::Remediation& remediation) {
  const bool script = has_text(remediation.cli_script);
  const bool terraform = has_text(remediation.terraform);
  std::string text = "Proposed: ";
  if (script && terraform) {
    text += "shell script and Terraform change";
  } else if (script) {
    text += "shell script";
  } else if (terraform) {
    text += "Terraform change";
  } else {
    text += "guidance only";
  }
  if (script || terraform) {
    text += remediation.requires_approval ? ", run after approval" : ", no approval required";
  } else if (remediation.requires_approval) {
    text += ", acted on after approval";
  }
  text += "; about ";
  text += std::to_string(remediation.estimated_effort_minutes);
  text += " min; ";
  const auto steps = remediation.rollback_steps.size();
  if (steps == 0) {
    text += "no rollback steps documented.";
  } else {
    text += std::to_string(steps);
    text += steps == 1 ? " rollback step documented." : " rollback steps documented.";
  }
  return text;
}

}  // namespace tarnveldo::output
