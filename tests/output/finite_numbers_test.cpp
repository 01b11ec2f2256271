// No writer writes a number that is not finite: an envelope holding one (an amount beyond any
// bill, an infinity, NaN in the evidence) is refused by every format, naming the finding and the
// key, before anything is written.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/sample_findings.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/output/boardpdf_html.hpp"
#include "tarnveldo/output/execpdf.hpp"
#include "tarnveldo/output/formatters.hpp"
#include "tarnveldo/output/onepager.hpp"
#include "tarnveldo/output/webreport.hpp"

namespace finite_numbers_test {

namespace {

using namespace tarnveldo;
using tarnveldo::testing::sample_fields;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Writer {
  const char* name;
  // One signature covers both formatter classes and free functions, and the whole output comes
  // back as a string, so a refusal leaves no partial result.
  std::function<std::string(const core::ScanEnvelope&)> write;
};

const std::vector<Writer>& writers() {
  // Built once on the first call, so the returned reference stays valid for the whole run.
  static const std::vector<Writer> all = {
      {"json", [](const core::ScanEnvelope& e) { return output::JsonFormatter().format(e); }},
      {"ndjson", [](const core::ScanEnvelope& e) { return output::NdjsonFormatter().format(e); }},
      {"csv", [](const core::ScanEnvelope& e) { return output::CsvFormatter().format(e); }},
      {"html", [](const core::ScanEnvelope& e) { return output::webreport::HtmlReportGenerator().generate(e); }},
      {"exec-html", [](const core::ScanEnvelope& e) { return output::boardpdf::generate_executive_html(e); }},
      {"pdf", [](const core::ScanEnvelope& e) { return output::boardpdf::generate_executive_pdf(e); }},
      {"summary-pdf", [](const core::ScanEnvelope& e) { return output::onepager::generate_onepager(e); }},
  };
  return all;
}

// An envelope of one sound finding and one adjusted by `spoil`, written as held (not through
// build_envelope, which refuses it too).
core::ScanEnvelope envelope_with(const std::function<void(core::FindingFields&)>& spoil) {
  core::ScanEnvelope env;
  // The sound finding takes index 0, which is why the expected messages name findings[1].
  env.findings.push_back(core::Finding::create(sample_fields("vol-ok", "AWS-EBS-001", core::Category::ORPHANED, 3.0)));
  auto odd = sample_fields("vol-odd", "AWS-EBS-002", core::Category::OVERPROVISIONED, 2.0);
  // The change is made before Finding::create, which has to accept the bad value so that the
  // writer is what refuses it.
  spoil(odd);
  env.findings.push_back(core::Finding::create(odd));
  env.finding_count = 2;
  // Set by hand to fit the unspoiled findings: 3.0 + 2.0 = 5.0 a month, times 12 = 60.0 a year.
  // They stay finite in every case, so a refusal can only come from the finding.
  env.total_monthly_waste_usd = 5.0;
  env.total_annual_waste_usd = 60.0;
  env.scanned_at = "2025-03-01T09:30:00+00:00";
  return env;
}

}  // namespace

TEST(FiniteNumbers, EveryWriterRefusesWhatIsNoFiniteNumberNamingTheFinding) {
  struct Case {
    const char* name;
    std::function<void(core::FindingFields&)> spoil;
    // Compared as a prefix, so a case may stop before the end of the full message.
    std::string message;
  };
  // Amounts have a tighter rule than other numbers: 1e308 is finite but lies outside -1e15 to
  // 1e15, so it is refused. Evidence and score are described only as not finite, and a nested
  // evidence key is reported as a dotted path such as evidence.prices.gp3.
  const std::vector<Case> cases = {
      {"infinite waste", [](core::FindingFields& f) { f.estimated_monthly_waste_usd = -kInf; },
       "findings[1] (AWS-EBS-002 vol-odd): estimated_monthly_waste_usd is -Infinity; an amount must be a finite "
       "number of USD from -1e15 to 1e15"},
      {"adjusted NaN", [](core::FindingFields& f) { f.adjusted_monthly_waste_usd = kNaN; },
       "findings[1] (AWS-EBS-002 vol-odd): adjusted_monthly_waste_usd is NaN"},
      {"cumulative beyond", [](core::FindingFields& f) { f.cumulative_waste_usd = 1e308; },
       "findings[1] (AWS-EBS-002 vol-odd): cumulative_waste_usd is 1e+308"},
      {"NaN evidence", [](core::FindingFields& f) { f.evidence = {{"prices", {{"gp3", kNaN}}}}; },
       "findings[1] (AWS-EBS-002 vol-odd): evidence.prices.gp3 is NaN, not a finite number"},
      {"infinite score", [](core::FindingFields& f) { f.priority_score = kInf; },
       "findings[1] (AWS-EBS-002 vol-odd): priority_score is Infinity, not a finite number"},
  };
  for (const auto& c : cases) {
    // Built outside the try block, so an exception from constructing the envelope is not mistaken
    // for a writer's refusal.
    const core::ScanEnvelope env = envelope_with(c.spoil);
    for (const auto& writer : writers()) {
      SCOPED_TRACE(std::string(c.name) + " " + writer.name);
      try {
        const std::string written = writer.write(env);
        // Reached only when the writer returned normally, which is the failure; the cut to 200
        // characters keeps a whole PDF or HTML page out of the log.
        ADD_FAILURE() << "written: " << written.substr(0, 200);
      } catch (const ValueError& e) {
        // rfind with position 0 can match only at the start, so it yields 0 for a matching prefix
        // and npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
    }
  }
  // The envelope's own figures.
  auto total = envelope_with([](core::FindingFields&) {});
  // Both findings are left sound here, so the message starts with the envelope's own key and has
  // no findings[i] part.
  total.total_annual_waste_usd = kInf;
  auto share = envelope_with([](core::FindingFields&) {});
  share.spend_context_pct = kNaN;
  for (const auto& [env, message] : {std::pair{total, std::string("total_annual_waste_usd is Infinity")},
                                     std::pair{share, std::string("spend_context_pct is NaN")}}) {
    for (const auto& writer : writers()) {
      SCOPED_TRACE(message + " " + writer.name);
      // EXPECT_THROW checks only the exception type, so the inner catch compares the text and then
      // rethrows; without the rethrow the assertion would see no exception and fail.
      EXPECT_THROW(
          {
            try {
              writer.write(env);
            } catch (const ValueError& e) {
              EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
              throw;
            }
          },
          ValueError);
    }
  }
  // The sound envelope is written by every writer.
  for (const auto& writer : writers()) EXPECT_FALSE(writer.write(envelope_with([](core::FindingFields&) {})).empty());
}

}  // namespace finite_numbers_test
