// Clients shared by every thread of a session: one per service, region and attempts setting,
// requests from many threads at once over a pool of connections, and the account id kept once
// known.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_aws.hpp"
#include "tarnveldo/aws/errors.hpp"

namespace tarnveldo::aws::shared_client_test {
namespace {

using testing::FakeAws;
using testing::FakeReply;

const char* kEmptyVolumes = R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
<requestId>r1</requestId><volumeSet/></DescribeVolumesResponse>)";

FakeReply xml(const std::string& body, int status = 200) { return FakeReply{status, body, {{"Content-Type", "text/xml"}}}; }

TEST(SharedClients, OneClientPerServiceRegionAndSettingsPerSession) {
  FakeAws fake;
  Session session = fake.session("eu-west-1");
  const Session copy = session;  // copies share the session's clients
  auto ec2 = session.client("ec2", "eu-west-1");
  EXPECT_EQ(session.client("ec2"), ec2);  // the session's own region
  EXPECT_EQ(copy.client("ec2", "eu-west-1"), ec2);
  EXPECT_NE(session.client("ec2", "us-east-1"), ec2);
  EXPECT_NE(session.client("ec2", "eu-west-1", ClientOptions{.max_attempts = 1}), ec2);
  EXPECT_EQ(session.client("ec2", "eu-west-1", ClientOptions{.max_attempts = 1}),
            session.client("ec2", "eu-west-1", ClientOptions{.max_attempts = 1}));
  // A guarded or re-credentialed session makes clients of its own.
  EXPECT_NE(session.with_guard([](const std::string&, const std::string&, const json&) {}).client("ec2"), ec2);
  auto keys = std::make_shared<StaticCredentialsProvider>("AKIDOTHER", "secret");
  EXPECT_NE(session.with_credentials(keys, "eu-west-1").client("ec2"), ec2);
  EXPECT_THROW(session.client("ec2", "eu-west-1", ClientOptions{.max_attempts = 0}), ValueError);
}

TEST(SharedClients, ManyThreadsCallOneClientAtOnce) {
  FakeAws fake;
  fake.always("DescribeVolumes", xml(kEmptyVolumes));
  fake.set_latency(std::chrono::milliseconds(100));
  auto ec2 = fake.session("us-east-1").client("ec2");
  constexpr int kThreads = 8;
  constexpr int kCalls = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (ec2->call("DescribeVolumes")["Volumes"].is_array()) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kCalls);
  EXPECT_EQ(fake.count("DescribeVolumes"), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  // The requests overlapped, over no more connections than threads (kept alive between calls).
  EXPECT_GT(fake.max_in_flight(), 1u);
  EXPECT_LE(fake.connection_count(), static_cast<std::size_t>(kThreads));
}

// A session bounded to N requests in flight has at most N on the wire, across all its clients,
// copies and threads; a failed request gives its slot back.
TEST(SharedClients, RequestLimitBoundsEveryClientOfTheSessionTogether) {
  FakeAws fake;
  fake.always("DescribeVolumes", xml(kEmptyVolumes));
  fake.set_latency(std::chrono::milliseconds(60));
  const Session bounded = fake.session("us-east-1").with_request_limit(3);
  ASSERT_TRUE(bounded.request_slots());
  EXPECT_EQ(bounded.request_slots()->limit(), 3u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Session copy = bounded;
      auto ec2 = copy.client("ec2", t % 2 == 0 ? "us-east-1" : "eu-west-1");
      for (int i = 0; i < 2; ++i) ec2->call("DescribeVolumes");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fake.count("DescribeVolumes"), 16u);
  EXPECT_EQ(fake.max_in_flight(), 3u);
  EXPECT_EQ(bounded.request_slots()->most_held(), 3u);

  // One slot: a refused request frees it for the next one.
  FakeAws refusing;
  refusing.on("DescribeVolumes", xml("<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>no</Message>"
                                     "</Error></Errors></Response>",
                                     403));
  refusing.on("DescribeVolumes", xml(kEmptyVolumes));
  auto single = refusing.session("us-east-1").with_request_limit(1).client("ec2");
  EXPECT_THROW(single->call("DescribeVolumes"), ServiceError);
  EXPECT_TRUE(single->call("DescribeVolumes")["Volumes"].is_array());

  // Other credentials (another account's session) are not bounded by this scan's slots.
  auto keys = std::make_shared<StaticCredentialsProvider>("AKIDOTHER", "secret");
  EXPECT_FALSE(bounded.with_credentials(keys, "us-east-1").request_slots());
}

TEST(SharedClients, AccountIdIsAskedUntilOneAnswerAndThenKept) {
  FakeAws fake;
  Session session = fake.session();
  int asked = 0;
  auto failing = [&]() -> std::string {
    ++asked;
    throw ServiceError("AccessDenied", "no", 403, "r", "GetCallerIdentity");
  };
  EXPECT_THROW(session.account_id(failing), ServiceError);
  EXPECT_THROW(session.account_id(failing), ServiceError);
  EXPECT_EQ(asked, 2);
  auto answering = [&] {
    ++asked;
    return std::string("123456789012");
  };
  EXPECT_EQ(session.account_id(answering), "123456789012");
  EXPECT_EQ(session.account_id(failing), "123456789012");
  EXPECT_EQ(asked, 3);
  // The guarded session acts with the same credentials; another set of credentials asks anew.
  EXPECT_EQ(session.with_guard([](const std::string&, const std::string&, const json&) {}).account_id(failing),
            "123456789012");
  auto keys = std::make_shared<StaticCredentialsProvider>("AKIDOTHER", "secret");
  EXPECT_EQ(session.with_credentials(keys, "us-east-1").account_id([] { return std::string("210987654321"); }),
            "210987654321");
  EXPECT_EQ(asked, 3);
}

TEST(SharedClients, ConcurrentFirstCallersShareOneAnswer) {
  FakeAws fake;
  Session session = fake.session();
  std::atomic<int> asked{0};
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (std::size_t t = 0; t < answers.size(); ++t) {
    threads.emplace_back([&, t] {
      answers[t] = session.account_id([&] {
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("123456789012");
      });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(asked, 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, "123456789012");
}

}  // namespace
}  // namespace tarnveldo::aws::shared_client_test
