// CostExplorerClient over real HTTP: the project's fake endpoint for the operations moto does not
// serve (reservation utilisation, Savings Plan coverage and utilisation details), moto for
// GetCostAndUsage.

#include <gtest/gtest.h>

#include <httplib.h>

#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/spendapi.hpp"

namespace spendapi_client_test {

using namespace tarnveldo;
using providers::aws::CostExplorerClient;
using nlohmann::json;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::FakeReply;

namespace {

const std::string LOGGER = "tarnveldo.providers.aws.spendapi";
const std::string THROTTLED = R"({"__type": "LimitExceededException", "message": "Rate exceeded"})";

// The fake endpoint behind a session whose clients retry three times by default; the pauses of
// the client layer land in `layer_sleeps`, those of the Cost Explorer client in `sleeps`.
struct Fixture {
  // Members are initialised in declaration order, and the order matters: session is made from fake
  // and is given the address of layer_sleeps, and client takes session. The sleeper captures this,
  // so a Fixture must stay where it was built; a copy's client would still write into the first
  // object's sleeps.
  FakeAws fake;
  std::vector<std::chrono::milliseconds> layer_sleeps;
  aws::Session session = fake.session("eu-west-1", &layer_sleeps);
  std::vector<double> sleeps;
  CostExplorerClient client{session, "eu-west-1", [this](double s) { sleeps.push_back(s); }};

  // Cost Explorer requests are to be signed for us-east-1, although the session and the client are
  // made for eu-west-1.
  Fixture() { fake.expect_signing("ce", "us-east-1"); }
  // An index beyond the requests sent makes at throw std::out_of_range, which fails the test
  // instead of reading past the end.
  json body(std::size_t i) const { return json::parse(fake.requests().at(i).body); }
};

// Keeps the order of the sink's records, so the tests can compare whole lists and with them the
// number of lines.
std::vector<std::string> messages(const log::CaptureSink& sink, spdlog::level::level_enum level) {
  std::vector<std::string> out;
  for (const auto& r : sink.find(level, LOGGER)) out.push_back(r.message);
  return out;
}

}  // namespace

TEST(CostExplorerClient, ReservationsGroupedBySubscriptionWithoutGranularity) {
  Fixture f;
  // The second group has no Attributes and no purchased hours. Its id has to come out as
  // "unknown", not as the 222 in Value, and its fee of 5 must not be divided by 0 hours, so its
  // waste is 0.0.
  f.fake.on_json("GetReservationUtilization", R"({
    "UtilizationsByTime": [{
      "TimePeriod": {"Start": "2024-06-16", "End": "2024-07-01"},
      "Groups": [
        {"Key": "SUBSCRIPTION_ID", "Value": "111",
         "Attributes": {"reservationId": "ri-111", "service": "Amazon Relational Database Service",
                        "instanceType": "db.r5.large", "region": "eu-west-1"},
         "Utilization": {"PurchasedHours": "360", "TotalActualHours": "252", "UnusedHours": "108",
                         "UtilizationPercentage": "70", "TotalAmortizedFee": "36"}},
        {"Key": "SUBSCRIPTION_ID", "Value": "222", "Utilization": {"PurchasedHours": "0", "TotalAmortizedFee": "5"}}
      ],
      "Total": {"PurchasedHours": "360"}
    }],
    "NextPageToken": "page-2"})");
  // This page has no NextPageToken, which ends the paging. Its group has no Key or Value either,
  // so the id can only come from Attributes.
  f.fake.on_json("GetReservationUtilization", R"({
    "UtilizationsByTime": [{"Groups": [{"Attributes": {"reservationId": "ri-333"},
                                        "Utilization": {"PurchasedHours": "360", "UnusedHours": "0"}}]}]})");

  const auto records = f.client.get_reservation_utilization("2024-06-16", "2024-07-01",
                                                            std::string("Amazon Relational Database Service"));
  ASSERT_EQ(records.size(), 3u);
  // 108 unused hours at 36/360 per hour over 15 days: 10.80, doubled to a 30-day month.
  EXPECT_EQ(records[0].to_dict().dump(),
            R"({"reservation_id":"ri-111","service":"Amazon Relational Database Service","instance_type":"db.r5.large",)"
            R"("region":"eu-west-1","purchased_hours":360.0,"used_hours":252.0,"unused_hours":108.0,)"
            R"("utilization_pct":70.0,"monthly_waste_usd":21.6})");
  EXPECT_EQ(records[1].reservation_id, "unknown");
  EXPECT_EQ(records[1].monthly_waste_usd, 0.0);
  EXPECT_EQ(records[2].reservation_id, "ri-333");

  ASSERT_EQ(f.fake.requests().size(), 2u);
  // Compared whole, so the first request must not carry a NextPageToken either.
  const json first = f.body(0);
  EXPECT_EQ(first, json::parse(R"({
    "TimePeriod": {"Start": "2024-06-16", "End": "2024-07-01"},
    "GroupBy": [{"Type": "DIMENSION", "Key": "SUBSCRIPTION_ID"}],
    "Filter": {"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Relational Database Service"]}}})"));
  EXPECT_FALSE(first.contains("Granularity"));
  EXPECT_EQ(f.body(1)["NextPageToken"], "page-2");
  // The JSON protocol names the operation in this header, not in the URL or the body.
  EXPECT_EQ(f.fake.requests()[0].header("x-amz-target"), "AWSInsightsIndexService.GetReservationUtilization");
  // GoogleTest evaluates the streamed message only when the check fails, so front is not reached
  // on an empty list.
  EXPECT_TRUE(f.fake.problems().empty()) << f.fake.problems().front();

  // Cached: the same query sends nothing; another service, no service and an empty service
  // are other queries, and an empty service sends no filter.
  f.client.get_reservation_utilization("2024-06-16", "2024-07-01", std::string("Amazon Relational Database Service"));
  EXPECT_EQ(f.fake.requests().size(), 2u);
  // One reply for the query without a service and one for the empty service. Both send the same
  // body, as the last check shows, yet they are two requests: the cache tells no service from an
  // empty one.
  f.fake.on_json("GetReservationUtilization", R"({"UtilizationsByTime": [{"Groups": []}]})");
  f.fake.on_json("GetReservationUtilization", R"({"UtilizationsByTime": []})");
  EXPECT_TRUE(f.client.get_reservation_utilization("2024-06-16", "2024-07-01").empty());
  EXPECT_TRUE(f.client.get_reservation_utilization("2024-06-16", "2024-07-01", std::string()).empty());
  ASSERT_EQ(f.fake.requests().size(), 4u);
  EXPECT_FALSE(f.body(2).contains("Filter"));
  EXPECT_EQ(f.body(2), f.body(3));
}

// The plan's ARN is found at the top level of the first item and under Attributes in the second,
// and becomes "unknown" for the third, which is an empty object.
TEST(CostExplorerClient, SavingsPlanDetailsFollowEveryPage) {
  Fixture f;
  // 62.5 percent of a commitment of 100 is 62.5 used, which leaves 37.5 unused.
  f.fake.on_json("GetSavingsPlansUtilizationDetails", R"({
    "SavingsPlansUtilizationDetails": [
      {"SavingsPlanArn": "arn:aws:savingsplans::123456789012:savingsplan/sp-1",
       "Attributes": {"SavingsPlansType": "ComputeSavingsPlans"},
       "Utilization": {"TotalCommitment": "100", "UtilizationPercentage": "62.5"},
       "AmortizedCommitment": {"TotalAmortizedCommitment": "100"}}],
    "NextToken": "t2"})");
  // At 150 percent a commitment of 10 has 15 used; 10 - 15 would be -5, and the unused amount is
  // held at 0.0.
  f.fake.on_json("GetSavingsPlansUtilizationDetails", R"({
    "SavingsPlansUtilizationDetails": [
      {"Attributes": {"SavingsPlanArn": "arn:aws:savingsplans::123456789012:savingsplan/sp-2"},
       "Utilization": {"TotalCommitment": "10", "UtilizationPercentage": "150"},
       "AmortizedCommitment": {"TotalAmortizedCommitment": "10"}}],
    "NextToken": "t3"})");
  // An empty NextToken ends the paging just as an absent one does; a fourth request would break
  // the count below.
  f.fake.on_json("GetSavingsPlansUtilizationDetails", R"({
    "SavingsPlansUtilizationDetails": [{}], "NextToken": ""})");

  const auto plans = f.client.get_savings_plan_utilization("2024-06-01", "2024-07-01");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].to_dict().dump(),
            R"({"plan_arn":"arn:aws:savingsplans::123456789012:savingsplan/sp-1","plan_type":"ComputeSavingsPlans",)"
            R"("commitment_usd":100.0,"used_usd":62.5,"unused_usd":37.5,"utilization_pct":62.5})");
  EXPECT_EQ(plans[1].plan_arn, "arn:aws:savingsplans::123456789012:savingsplan/sp-2");
  EXPECT_EQ(plans[1].unused_usd, 0.0);
  EXPECT_EQ(plans[2].plan_arn, "unknown");

  ASSERT_EQ(f.fake.requests().size(), 3u);
  EXPECT_EQ(f.body(0), json::parse(R"({"TimePeriod": {"Start": "2024-06-01", "End": "2024-07-01"}})"));
  EXPECT_EQ(f.body(1)["NextToken"], "t2");
  EXPECT_EQ(f.body(2)["NextToken"], "t3");
  f.client.get_savings_plan_utilization("2024-06-01", "2024-07-01");
  EXPECT_EQ(f.fake.requests().size(), 3u);
  EXPECT_TRUE(f.fake.problems().empty()) << f.fake.problems().front();
}

TEST(CostExplorerClient, CoverageSumsAllPages) {
  Fixture f;
  f.fake.on_json("GetSavingsPlansCoverage", R"({
    "SavingsPlansCoverages": [{"Coverage": {"TotalCost": "600", "SpendCoveredBySavingsPlans": "150"}}],
    "NextToken": "n"})");
  // 600 + 400 is the total of 1000 and 150 + 100 the covered 250, which leaves 750 uncovered and
  // 25 percent covered. The empty item adds nothing and is not an error.
  f.fake.on_json("GetSavingsPlansCoverage", R"({
    "SavingsPlansCoverages": [{"Coverage": {"TotalCost": "400", "SpendCoveredBySavingsPlans": "100"}}, {}]})");
  const auto coverage = f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01");
  EXPECT_EQ(coverage.to_dict().dump(),
            R"({"total_spend_usd":1000.0,"covered_spend_usd":250.0,"uncovered_spend_usd":750.0,"coverage_pct":25.0})");
  // Coverage asks with a monthly granularity, unlike the reservation and Savings Plan detail
  // queries, whose bodies have none.
  EXPECT_EQ(f.body(0), json::parse(R"({"TimePeriod": {"Start": "2024-06-01", "End": "2024-07-01"},
                                       "Granularity": "MONTHLY"})"));
  EXPECT_EQ(f.body(1)["NextToken"], "n");
}

// Both of Cost Explorer's throttling codes are retried the same way.
TEST(CostExplorerClient, ThrottledThreeTimesWaitsOneTwoThenRaises) {
  for (const std::string code : {"LimitExceededException", "ThrottlingException"}) {
    SCOPED_TRACE(code);
    const std::string throttled = json{{"__type", code}, {"message", "Rate exceeded"}}.dump();
    // A new fixture per code: the answer cached at the end of one round would otherwise serve the
    // next without a request.
    Fixture f;
    for (int i = 0; i < 3; ++i) f.fake.on_json("GetSavingsPlansCoverage", throttled, 400);
    log::CaptureSink sink;
    try {
      f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01");
      FAIL() << "no error";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), code);
    }
    // One HTTP request per try: the client layer does not retry the throttling on its own.
    EXPECT_EQ(f.fake.requests().size(), 3u);
    EXPECT_TRUE(f.layer_sleeps.empty());
    // The third throttling is the last try: no wait and no "retrying" follow it.
    EXPECT_EQ(f.sleeps, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(messages(sink, spdlog::level::warn),
              (std::vector<std::string>{
                  "CE throttled on get_savings_plans_coverage (attempt 1/3), retrying in 1.0s",
                  "CE throttled on get_savings_plans_coverage (attempt 2/3), retrying in 2.0s"}));
    EXPECT_EQ(messages(sink, spdlog::level::err),
              (std::vector<std::string>{
                  "CE call get_savings_plans_coverage throttled on all 3 attempts: Cost Explorer throttled the scan"}));

    // Nothing was stored: the next call asks again and is answered.
    f.fake.on_json("GetSavingsPlansCoverage", throttled, 400);
    f.fake.on_json("GetSavingsPlansCoverage",
                   R"({"SavingsPlansCoverages": [{"Coverage": {"TotalCost": "10", "SpendCoveredBySavingsPlans": "5"}}]})");
    // Cleared so that the checks below see only the second call: one throttling, one wait, one
    // warning. The wait is 1.0 again, so the attempt count starts over with the new call. The five
    // requests are the three before and these two.
    sink.clear();
    f.sleeps.clear();
    EXPECT_EQ(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01").coverage_pct, 50.0);
    EXPECT_EQ(f.sleeps, (std::vector<double>{1.0}));
    EXPECT_EQ(messages(sink, spdlog::level::warn).size(), 1u);
    EXPECT_TRUE(messages(sink, spdlog::level::err).empty());
    EXPECT_EQ(f.fake.requests().size(), 5u);
  }
}

// A server error or a dropped connection may pass when sent again, as a throttle may: tried on the
// same schedule, and when the last try fails too, the error says what happened and how often.
TEST(CostExplorerClient, FailuresThatMayPassAreRetriedLikeThrottling) {
  struct Case {
    FakeReply failure;
    std::string seen;  // as the log lines name it
  };
  const auto reply = [](int status, std::string body) {
    return FakeReply{status, std::move(body), {{"Content-Type", "application/x-amz-json-1.1"}}};
  };
  // An error body with a __type adds that code to the status in the log line; an empty body leaves
  // "HTTP 502" alone. The last row has no status to name, because the connection is dropped, so
  // the kind of error is logged instead.
  const std::vector<Case> cases = {
      {reply(500, R"({"__type": "InternalServerException", "message": "oops"})"), "HTTP 500 InternalServerException"},
      {reply(502, ""), "HTTP 502"},
      {reply(503, R"({"__type": "ServiceUnavailableException", "message": "busy"})"),
       "HTTP 503 ServiceUnavailableException"},
      {reply(504, ""), "HTTP 504"},
      {FakeReply{.status = 200, .body = "{}", .reset = true}, "ConnectionClosedError"},
  };
  const std::string answer =
      R"({"SavingsPlansCoverages": [{"Coverage": {"TotalCost": "10", "SpendCoveredBySavingsPlans": "5"}}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    Fixture f;
    f.fake.on("GetSavingsPlansCoverage", c.failure);
    f.fake.on_json("GetSavingsPlansCoverage", answer);
    log::CaptureSink sink;
    EXPECT_EQ(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01").coverage_pct, 50.0);
    EXPECT_EQ(f.fake.requests().size(), 2u);
    // The client layer, which retries three times by default, has to stay out of it: with both
    // layers retrying, the tries would multiply.
    EXPECT_TRUE(f.layer_sleeps.empty());
    EXPECT_EQ(f.sleeps, (std::vector<double>{1.0}));
    EXPECT_EQ(messages(sink, spdlog::level::warn),
              (std::vector<std::string>{"CE call get_savings_plans_coverage failed with " + c.seen +
                                        " (attempt 1/3), retrying in 1.0s"}));

    // Failing on every try: three requests, then the failure itself.
    for (int i = 0; i < 3; ++i) f.fake.on("GetReservationUtilization", c.failure);
    sink.clear();
    f.sleeps.clear();
    // Another operation than above, because the coverage answer is cached by now and asking for it
    // again would send nothing. The exception type is left open, as the rows mix HTTP errors with
    // a dropped connection.
    EXPECT_ANY_THROW(f.client.get_reservation_utilization("2024-06-01", "2024-07-01"));
    // Counted by operation, as requests() also holds the two coverage requests.
    EXPECT_EQ(f.fake.count("GetReservationUtilization"), 3u);
    EXPECT_EQ(f.sleeps, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(messages(sink, spdlog::level::err),
              (std::vector<std::string>{"CE call get_reservation_utilization failed on all 3 attempts (" + c.seen +
                                        "): Cost Explorer could not be read"}));
    EXPECT_TRUE(f.fake.problems().empty()) << ::testing::PrintToString(f.fake.problems());
  }
}

// A denial does not throw: the query gives an empty list, a default coverage or 0.0, and that
// result is cached like an answer. Both spellings of the code count as a denial, here with status
// 400.
TEST(CostExplorerClient, AccessDenialGivesCachedEmptyResults) {
  for (const std::string code : {"AccessDeniedException", "AccessDenied"}) {
    Fixture f;
    const std::string denied = R"({"__type": ")" + code + R"(", "Message": "User is not authorized"})";
    f.fake.on_json("GetSavingsPlansUtilizationDetails", denied, 400);
    f.fake.on_json("GetReservationUtilization", denied, 400);
    f.fake.on_json("GetSavingsPlansCoverage", denied, 400);
    f.fake.on_json("GetCostAndUsage", denied, 400);
    log::CaptureSink sink;
    // One denied reply is queued for each of the four operations. Two rounds make eight calls but
    // four requests, so the second round is answered from the cache.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(f.client.get_savings_plan_utilization("2024-06-01", "2024-07-01").empty());
      EXPECT_TRUE(f.client.get_reservation_utilization("2024-06-01", "2024-07-01").empty());
      EXPECT_EQ(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01"),
                providers::aws::SavingsPlanCoverage{});
      EXPECT_EQ(f.client.get_total_monthly_spend("2024-06-01", "2024-07-01"), 0.0);
    }
    EXPECT_EQ(f.fake.requests().size(), 4u) << code;
    EXPECT_TRUE(f.client.access_denied()) << code;
    EXPECT_TRUE(f.sleeps.empty());
    // Four warnings, not eight: they are logged when the denial arrives, in the order of the
    // calls, and not again for a cached result.
    EXPECT_EQ(messages(sink, spdlog::level::warn),
              (std::vector<std::string>{
                  "CE access denied for get_savings_plans_utilization_details \u2014 commitment rules require "
                  "ce:Get* permissions.",
                  "CE access denied for get_reservation_utilization \u2014 commitment rules require ce:Get* "
                  "permissions.",
                  "CE access denied for get_savings_plans_coverage \u2014 commitment rules require ce:Get* "
                  "permissions.",
                  "CE access denied for get_cost_and_usage \u2014 commitment rules require ce:Get* "
                  "permissions."}))
        << code;
  }
}

TEST(CostExplorerClient, OtherErrorsRaiseAtOnceWithoutLogOrCache) {
  Fixture f;
  // One error per call. If the first were retried, it would use up the second reply within the
  // same call; if it were cached, the later calls would send nothing. The count of three together
  // with the empty sleep lists rules out both.
  f.fake.on_json("GetSavingsPlansCoverage",
                 R"({"__type": "DataUnavailableException", "Message": "Data is not available"})", 400);
  f.fake.on_json("GetSavingsPlansCoverage", R"({"__type": "ValidationException", "Message": "bad period"})", 400);
  f.fake.on_json("GetSavingsPlansCoverage", R"({"__type": "InvalidNextTokenException", "Message": "bad token"})", 400);
  log::CaptureSink sink;
  EXPECT_THROW(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01"), aws::ServiceError);
  EXPECT_THROW(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01"), aws::ServiceError);
  EXPECT_THROW(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01"), aws::ServiceError);
  EXPECT_EQ(f.fake.requests().size(), 3u);
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_TRUE(f.layer_sleeps.empty());
  EXPECT_TRUE(sink.find(spdlog::level::warn, LOGGER).empty());
  EXPECT_TRUE(sink.find(spdlog::level::err, LOGGER).empty());
}

TEST(CostExplorerClient, MalformedAmountIsAValueErrorAndNotStored) {
  Fixture f;
  // Amounts arrive as strings, and one that is not a number is refused rather than read as 0,
  // which would hide the commitment.
  f.fake.on_json("GetSavingsPlansUtilizationDetails", R"({"SavingsPlansUtilizationDetails": [
      {"Utilization": {"TotalCommitment": "ten dollars"}}]})");
  EXPECT_THROW(f.client.get_savings_plan_utilization("2024-06-01", "2024-07-01"), ValueError);
  // The same query is sent a second time and answered, which could not happen had the failed
  // result been stored.
  f.fake.on_json("GetSavingsPlansUtilizationDetails", R"({"SavingsPlansUtilizationDetails": []})");
  EXPECT_TRUE(f.client.get_savings_plan_utilization("2024-06-01", "2024-07-01").empty());
  EXPECT_EQ(f.fake.requests().size(), 2u);

  // A reservation window that is not two dates is refused before any request.
  EXPECT_THROW(f.client.get_reservation_utilization("June", "2024-07-01"), ValueError);
  // Still two. The length of the window scales the waste to a month, so both ends have to be real
  // dates.
  EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(CostExplorerClient, RepeatedPageTokenStopsWithAnError) {
  Fixture f;
  // The first request has no token and gets "same"; the second sends "same" and gets it back.
  // Following it would ask for that page for ever, so the client stops with PaginationError after
  // two requests.
  f.fake.on_json("GetSavingsPlansCoverage", R"({"SavingsPlansCoverages": [], "NextToken": "same"})");
  f.fake.on_json("GetSavingsPlansCoverage", R"({"SavingsPlansCoverages": [], "NextToken": "same"})");
  EXPECT_THROW(f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01"), aws::PaginationError);
  EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(CostExplorerClient, MakeDateRangeEndsToday) {
  const auto [start, end] = CostExplorerClient::make_date_range();
  EXPECT_EQ(end, core::datetime::format(core::datetime::now_utc(), "%Y-%m-%d"));
  // The default window needs no scaling to a month, while the 15 days of the reservation test are
  // doubled.
  EXPECT_EQ(providers::aws::spendapi::monthly_factor(start, end), 1.0);
  // A length of zero gives an empty window, not an error.
  const auto [same_start, same_end] = CostExplorerClient::make_date_range(0);
  EXPECT_EQ(same_start, same_end);
}

class CostExplorerMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNVELDO_REQUIRE_MOTO();
    // The tests share one server, so results queued earlier are cleared before a test queues its
    // own.
    tarnveldo::testing::MotoServer::instance()->reset();
  }
  // Queues GetCostAndUsage replies in moto (answered in order to requests with new bodies).
  static void queue_results(const json& results) {
    const auto url = tarnveldo::testing::MotoServer::instance()->url();
    httplib::Client http(url);
    auto res = http.Post("/moto-api/static/ce/cost-and-usage-results", json{{"results", results}}.dump(),
                         "application/json");
    // A failed ASSERT returns from this helper only, and the calling test goes on. The macro also
    // needs a function that returns void.
    ASSERT_TRUE(res) << "moto unreachable";
    ASSERT_EQ(res->status, 201) << res->body;
  }
};

TEST_F(CostExplorerMotoTest, TotalSpendSumsEveryPeriodOfEveryPage) {
  // 120.004 + 80.5 + 0.001 is 200.505, expected as 200.51. The rounding is on the sum: rounding
  // the amounts one by one would give 120.00 + 80.50 + 0.00 = 200.50, and leaving out the second
  // page would give 200.50 too. The period with an empty Total adds nothing.
  queue_results(json::parse(R"([
    {"ResultsByTime": [
       {"TimePeriod": {"Start": "2024-05-20", "End": "2024-06-01"},
        "Total": {"UnblendedCost": {"Amount": "120.004", "Unit": "USD"}}},
       {"TimePeriod": {"Start": "2024-06-01", "End": "2024-06-19"},
        "Total": {"UnblendedCost": {"Amount": "80.5", "Unit": "USD"}}}],
     "NextPageToken": "more"},
    {"ResultsByTime": [{"Total": {"UnblendedCost": {"Amount": "0.001", "Unit": "USD"}}}, {"Total": {}}]}
  ])"));
  std::vector<double> sleeps;
  CostExplorerClient client(tarnveldo::testing::moto_session("eu-central-1"), "eu-central-1",
                            [&](double s) { sleeps.push_back(s); });
  EXPECT_EQ(client.get_total_monthly_spend("2024-05-20", "2024-06-19"), 200.51);
  // Cached: moto's queue is empty now and would answer nothing.
  EXPECT_EQ(client.get_total_monthly_spend("2024-05-20", "2024-06-19"), 200.51);
  // A new period is another query; moto has nothing more to give.
  EXPECT_EQ(client.get_total_monthly_spend("2024-04-20", "2024-05-20"), 0.0);
  EXPECT_TRUE(sleeps.empty());
}

TEST(CostExplorerClient, DenialFlagOnlyForDeniedAnswers) {
  Fixture f;
  // An answer without coverages carries no figures, much like a denial, so callers need
  // access_denied() to tell the two apart.
  f.fake.on_json("GetSavingsPlansCoverage", R"({"SavingsPlansCoverages": []})");
  f.fake.on_json("GetReservationUtilization", R"({"__type": "AccessDeniedException", "Message": "no"})", 400);
  f.client.get_savings_plan_coverage("2024-06-01", "2024-07-01");
  EXPECT_FALSE(f.client.access_denied()) << "an empty answer is an answer";

  // The flag belongs to one client: this second client on the same session starts with its own and
  // receives the denial queued above.
  CostExplorerClient other{f.session, "eu-west-1", [](double) {}};
  EXPECT_TRUE(other.get_reservation_utilization("2024-06-01", "2024-07-01").empty());
  EXPECT_TRUE(other.access_denied());
}

TEST(CostExplorerClient, WaitsThroughTheSessionWithoutSleeper) {
  FakeAws fake;
  std::vector<std::chrono::milliseconds> pauses;
  aws::Session session = fake.session("eu-west-1", &pauses);
  for (int i = 0; i < 3; ++i) fake.on_json("GetSavingsPlansCoverage", THROTTLED, 400);
  // Without a sleeper the client's pauses go through the session, so the waits that other tests
  // see in sleeps as 1.0 and 2.0 seconds turn up here as 1000 and 2000 milliseconds.
  CostExplorerClient client{session, "eu-west-1"};
  EXPECT_THROW(client.get_savings_plan_coverage("2024-06-01", "2024-07-01"), aws::ServiceError);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000)}));
}

}  // namespace spendapi_client_test
