#pragma once
// Small pieces of the remediation texts that every rule writes the same way: values in their
// plain form, the waste figure, Terraform address suffixes and texts assembled line by line.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnveldo::core {
class Finding;
}

namespace tarnveldo::rules {

// What a proposal opens with: the finding's resource id and region passed through the
// shell-argument whitelist (a refused value fails the proposal), the rule id and the waste text.
struct ProposalSubject {
  std::string id;
  std::string region;
  std::string rule;
  std::string waste;
};
ProposalSubject proposal_subject(std::string_view rule_id, const core::Finding& finding);

// The opening lines of a remediation script: the shebang, the banner naming the rule, the resource
// and the monthly waste, and strict mode ("#!/bin/bash" ... "set -euo pipefail"), each line ended.
std::string script_banner(const ProposalSubject& subject);
// The short opening: "#!/bin/bash", "# Tarnveldo — RULE: NAME", "set -euo pipefail".
std::string short_script_banner(const ProposalSubject& subject, std::string_view name);

// A real number as the shortest decimal text that reads back to it, with at least one digit
// after the point (30.0, 16.425), in exponent form only below 0.0001 or from 1e16 on.
std::string plain_number(double value);

// A value in its plain form: a text unchanged, an integer in decimal digits, a real number as
// plain_number, a boolean as True/False and null as None; anything else as compact JSON.
std::string plain_text(const nlohmann::json& value);
std::string plain_text(const nlohmann::ordered_json& value);

// An amount taken from a finding's evidence (an age, a count, hours) as a proposal writes it: a
// number in its plain form; any other value through the shell-argument whitelist, so that a
// crafted value of a stored finding cannot add lines to a script or a workflow (a refused value
// fails the proposal with the sanitizer's ValueError).
std::string amount_text(const nlohmann::ordered_json& value);

// The finding's evidence value under `key` in its plain form (plain_text), `fallback` when the
// evidence has no such key.
std::string evidence_text(const core::Finding& finding, std::string_view key, std::string_view fallback = "unknown");

// The monthly waste as written into proposals: "N/A" when absent or zero, else plain_number.
std::string waste_text(std::optional<double> monthly_waste_usd);

// A Terraform address suffix: the identifier with every character other than an ASCII letter,
// digit or "_" turned into "_". Behind a prefix that begins with a letter ("idle_") it makes a
// valid Terraform resource name whatever the identifier holds ("+1+1" gives "idle__1_1").
std::string terraform_suffix(std::string_view identifier);
// The same for a bucket name: every "-" and every "." turned into "_".
std::string terraform_bucket_suffix(std::string_view bucket);

// A Terraform `removed` block that destroys the resource at `address` ("aws_eip.orphaned_x"),
// each line ended: "removed {", "  from = ADDRESS", "", "  lifecycle {", "    destroy = true",
// "  }", "}".
std::string terraform_removed_block(std::string_view address);
// The same with the lifecycle on one line: "removed {", "  from = ADDRESS",
// "  lifecycle { destroy = true }", "}".
std::string terraform_removed_block_compact(std::string_view address);

// The lines joined, each (the last included) ending with a line feed.
std::string join_lines(std::initializer_list<std::string> lines);

// The lines joined with single line feeds, with none after the last line.
std::string join_lines_unterminated(const std::vector<std::string>& lines);

// Floor division as Python writes a // b (rounds towards negative infinity); b must not be 0.
long long floor_div(long long a, long long b);

// The autoscaling bounds proposed for a capacity c: the minimum max(1, c // min_divisor) and the
// maximum max(c, max_factor * c).
struct ScalingBounds {
  long long min_capacity;
  long long max_capacity;
};
ScalingBounds scaling_bounds(long long capacity, long long min_divisor, long long max_factor);
// The proposal that adds one lifecycle rule to an S3 bucket: what varies from one such proposal
// to the next. Every other line of its script and its Terraform text is the same.
struct LifecycleRuleProposal {
  // The lifecycle rule's ID, in the document, the Terraform rule and the conflict count.
  std::string_view rule_id;
  // The lifecycle document's file name inside the script's private directory.
  std::string_view document_name;
  // The script's comment lines that say what it does, after the "#" line of its banner.
  std::vector<std::string> purpose;
  // The rule's action in the lifecycle document, after its "Filter" line, indented as a key of
  // the rule.
  std::vector<std::string> document_action;
  // What the confirmation asks for ("About to <change> to $BUCKET") and what the last line
  // reports ("<applied> applied to $BUCKET").
  std::string_view change;
  std::string_view applied;
  // The Terraform resource name before the bucket suffix ("tarnveldo_abort_").
  std::string_view terraform_name;
  // The rule's action block in the Terraform rule, after its status line and a blank line.
  std::vector<std::string> terraform_action;
  // Whether the Terraform text warns, under its "# Bucket: " line, that the resource manages the
  // bucket's whole lifecycle configuration and so replaces every rule not copied into it.
  bool terraform_warning = true;
};

struct LifecycleRuleTexts {
  std::string script;
  std::string terraform;
};

// The script and the Terraform text of `proposal` for `bucket` (already through the
// shell-argument whitelist), naming the rule id `rule` and the monthly savings text `savings`.
// The script never replaces a configuration it could not read and keeps the lifecycle document
// in a private directory removed on exit: it sets EXISTING to the number of the bucket's
// lifecycle rules whose ID is not the proposal's (only "NoSuchLifecycleConfiguration" counts as
// none; any other failed read prints the error and ends it with status 1), refuses with status 1
// while EXISTING is not "0", and puts the document only after the operator types YES.
LifecycleRuleTexts lifecycle_rule_texts(const LifecycleRuleProposal& proposal, std::string_view rule,
                                        std::string_view bucket, std::string_view savings);

}  // namespace tarnveldo::rules
