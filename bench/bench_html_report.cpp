// The HTML report of a scan with 10,000 findings: the render context, then the template render,
// through the templates copied beside this program. Reports the time per report and the size of
// the HTML text ("bytes" counter).
//
//   make bench   (or build/bench/bench_html_report)

#include <benchmark/benchmark.h>

#include <string>

#include "tarnveldo/core/envelope.hpp"
#include "tarnveldo/output/boardpdf_html.hpp"
#include "tarnveldo/output/webreport.hpp"

namespace {

using namespace tarnveldo;

constexpr int kFindings = 10000;

core::ScanEnvelope big_scan() {
  constexpr core::Category categories[] = {core::Category::ORPHANED, core::Category::IDLE, core::Category::OVERPROVISIONED,
                                           core::Category::COMMITMENT_MISMATCH, core::Category::SCHEDULE_BLINDNESS,
                                           core::Category::MODERNIZATION};
  constexpr const char* labels[] = {"P1", "P2", "P3", "P4"};
  core::EnvelopeParts parts;
  parts.tenant_id = "bench";
  parts.regions = {"us-east-1", "eu-west-1"};
  parts.scan_profile = "full";
  for (int i = 0; i < kFindings; ++i) {
    core::FindingFields f;
    f.tenant_id = "bench";
    f.account_id = std::to_string(100000000000 + i % 25);
    f.region = i % 2 ? "us-east-1" : "eu-west-1";
    f.resource_id = "arn:aws:ec2:us-east-1:123456789012:instance/i-" + std::to_string(1000000000 + i);
    f.resource_type = "ec2:instance";
    f.rule_id = "AWS-EC2-00" + std::to_string(1 + i % 5);
    f.category = categories[i % 6];
    f.confidence = i % 3 ? core::Confidence::HIGH : core::Confidence::MEDIUM;
    f.blast_radius = core::BlastRadiusLevel::LOW;
    if (i % 7) f.estimated_monthly_waste_usd = 3.25 * (i % 400) + 0.5;
    f.priority_label = labels[i % 4];
    f.priority_score = 1.0 - (i % 100) / 100.0;
    f.remediation = core::Remediation{.requires_approval = true,
                                      .cli_script = "aws ec2 stop-instances --instance-ids i-1",
                                      .estimated_effort_minutes = 15,
                                      .rollback_steps = {"Start the instance again.", "Restore its tags."},
                                      .risk_summary = "Low risk: the instance is stopped, not deleted."};
    parts.findings.push_back(core::Finding::create(std::move(f)));
  }
  return core::build_envelope(std::move(parts));
}

void BM_HtmlReport(benchmark::State& state) {
  const core::ScanEnvelope scan = big_scan();
  const output::webreport::HtmlReportGenerator generator;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = generator.generate(scan);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HtmlReport)->Unit(benchmark::kMillisecond);

void BM_ExecutiveHtml(benchmark::State& state) {
  const core::ScanEnvelope scan = big_scan();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = output::boardpdf::generate_executive_html(scan);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExecutiveHtml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
