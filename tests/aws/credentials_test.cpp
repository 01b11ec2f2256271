// Credential sources: environment, refreshing cache, credential_process, container endpoint
// and EC2 instance metadata (the last two against local HTTP servers on 127.0.0.1).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "tarnveldo/aws/credentials.hpp"
#include "tarnveldo/aws/credentials_chain.hpp"
#include "tarnveldo/core/log.hpp"

namespace credentials_test {

using namespace tarnveldo;
using namespace tarnveldo::aws;
using namespace std::chrono_literals;
using tarnveldo::testing::AwsUserEnv;
using tarnveldo::testing::TempDir;
namespace dt = tarnveldo::core::datetime;

namespace {

// An httplib server on a free 127.0.0.1 port, stopped when destroyed.
class LocalServer {
 public:
  LocalServer() = default;
  // The join has to follow stop(), because the thread sits in listen_after_bind() until the server
  // stops, and destroying a joinable std::thread would end the process. The joinable() check
  // covers a server that was never started.
  ~LocalServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Handlers are registered on the server before this call. The port is bound on the calling
  // thread, so port_ is already set when the listener thread begins. The loop at the end holds the
  // caller until the accept loop runs, so a request or a stop() straight after start() meets a
  // running server.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Before start() the port is still 0, so the result is usable only afterwards.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
};

// Secret and token are derived from the key, so a test can check all three from one name:
// "AKIDECS" gives "SECRET-AKIDECS" and "TOKEN-AKIDECS". The arguments are pasted in unescaped and
// must not contain quotes or backslashes. FakeImds relies on the text starting with "{".
std::string creds_json(const std::string& key, const std::string& expiration = "2030-01-01T00:00:00Z") {
  return R"({"AccessKeyId":")" + key + R"(","SecretAccessKey":"SECRET-)" + key + R"(","Token":"TOKEN-)" + key +
         R"(","Expiration":")" + expiration + R"("})";
}

}  // namespace

// --- environment -----------------------------------------------------------------------------

TEST(EnvironmentCredentials, KeysAndEitherTokenVariable) {
  AwsUserEnv user;
  EXPECT_FALSE(environment_credentials());
  user.env().set("AWS_ACCESS_KEY_ID", "AKIDENV");
  // A key id alone is an error, never a reason to look further (and find another identity).
  try {
    // The return value is dropped on purpose; only the throw matters. Returning empty here, as
    // with no variables at all, would let a caller move on to another source.
    environment_credentials();
    ADD_FAILURE() << "a key id alone was accepted";
  } catch (const CredentialsError& e) {
    EXPECT_STREQ(e.what(), "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
  }
  user.env().set("AWS_SECRET_ACCESS_KEY", "secret");
  // At first only this variable holds a token, which shows that it is read when AWS_SESSION_TOKEN
  // is absent. It stays set to the end, so the last check also proves that AWS_SESSION_TOKEN wins
  // when both exist.
  user.env().set("AWS_SECURITY_TOKEN", "legacy-token");
  auto c = environment_credentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "AKIDENV");
  EXPECT_EQ(c->secret_access_key, "secret");
  EXPECT_EQ(c->session_token, "legacy-token");
  EXPECT_EQ(c->source, "env");
  user.env().set("AWS_SESSION_TOKEN", "session-token");
  EXPECT_EQ(environment_credentials()->session_token, "session-token");
}

TEST(StaticCredentials, ExplicitKeys) {
  StaticCredentialsProvider provider("AKID", "secret", "token");
  Credentials c = provider.get();
  EXPECT_EQ(c.access_key_id, "AKID");
  EXPECT_EQ(c.session_token, "token");
  EXPECT_EQ(c.source, "explicit");
  // Keys given in code have no known end of life, so the field stays empty rather than holding
  // some far-off time.
  EXPECT_FALSE(c.expiration);
}

// --- refreshing cache ----------------------------------------------------------------------

namespace {
// Credential source with a hand-moved clock and numbered keys, so a test can tell from "AKID2"
// that the second fetch supplied the answer. The lambdas it hands out capture this, so it must
// outlive the provider; the tests declare it first for that reason.
struct FakeSource {
  std::atomic<int> calls{0};
  dt::TimePoint now = dt::parse_iso8601("2026-01-01T12:00:00Z")->utc();
  // With the clock at 12:00, the first keys expire at 13:00.
  std::chrono::seconds lifetime{3600};
  bool fail = false;

  RefreshingCredentialsProvider::Fetch fetch() {
    return [this] {
      // The count rises before the failure check, so failed fetches use up a number too. Two
      // failures after AKID1 make the next good keys AKID4.
      int n = ++calls;
      if (fail) throw CredentialsError("source unavailable");
      Credentials c;
      c.access_key_id = "AKID" + std::to_string(n);
      c.secret_access_key = "SECRET" + std::to_string(n);
      // Expiry counts from the fake clock at the moment of the fetch, so each refresh moves the
      // windows along with it.
      c.expiration = now + lifetime;
      return c;
    };
  }
  // Only the clock is replaced; the refresh windows under test are the provider's defaults.
  RefreshingCredentialsProvider::Options options() {
    RefreshingCredentialsProvider::Options o;
    o.clock = [this] { return now; };
    return o;
  }
};
}  // namespace

// Traced on the clock: AKID1 is fetched at 12:00 and expires at 13:00. At 12:46 AKID2 replaces it
// and lasts until 13:46, at 13:42 AKID3 lasts until 14:42, and at 15:42 that one is an hour past
// its end. The steps of 16 and 14 minutes left bracket the edge of the advisory window.
TEST(RefreshingCredentials, RefreshesInTheAdvisoryAndMandatoryWindows) {
  FakeSource source;
  RefreshingCredentialsProvider provider(source.fetch(), "test source", source.options());
  EXPECT_EQ(provider.get().access_key_id, "AKID1");
  source.now += 44min;  // 16 minutes left: cached
  EXPECT_EQ(provider.get().access_key_id, "AKID1");
  EXPECT_EQ(source.calls, 1);
  source.now += 2min;  // 14 minutes left: advisory refresh
  EXPECT_EQ(provider.get().access_key_id, "AKID2");
  EXPECT_EQ(source.calls, 2);
  source.now += 56min;  // 4 minutes left: mandatory refresh
  EXPECT_EQ(provider.get().access_key_id, "AKID3");
  source.now += 2h;  // long expired
  EXPECT_EQ(provider.get().access_key_id, "AKID4");
}

TEST(RefreshingCredentials, AdvisoryFailureKeepsTheCurrentKeysMandatoryFailureRaises) {
  FakeSource source;
  RefreshingCredentialsProvider provider(source.fetch(), "test source", source.options());
  ASSERT_EQ(provider.get().access_key_id, "AKID1");
  // From here each fetch throws. At 12:50 ten minutes remain, so the old keys still work and are
  // returned with a warning. At 12:56 only four remain and the error reaches the caller instead.
  source.fail = true;
  log::CaptureSink sink;
  source.now += 50min;  // advisory window
  EXPECT_EQ(provider.get().access_key_id, "AKID1");
  auto warnings = sink.find(spdlog::level::warn, "tarnveldo.aws.credentials");
  // The exact count shows that one failed refresh logs one warning, and the ASSERT stops the test
  // before warnings[0] is read from an empty list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("test source"), std::string::npos);
  // The current secret is "SECRET1", so this search would find it if the warning printed the
  // credentials.
  EXPECT_EQ(warnings[0].message.find("SECRET"), std::string::npos);
  source.now += 6min;  // mandatory window
  EXPECT_THROW(provider.get(), CredentialsError);
  source.fail = false;
  // A failed mandatory refresh is not final: the next get() asks the source again. The number is 4
  // because calls 2 and 3 were the two failures.
  EXPECT_EQ(provider.get().access_key_id, "AKID4");
}

// An empty expiration means there is no window to enter, so the first result is kept. No options
// are passed, since time plays no part here.
TEST(RefreshingCredentials, CredentialsWithoutExpirationAreFetchedOnce) {
  int calls = 0;
  RefreshingCredentialsProvider provider(
      [&] {
        ++calls;
        return Credentials{"AKID", "SECRET", "", std::nullopt, "test"};
      },
      "static source");
  for (int i = 0; i < 3; ++i) provider.get();
  EXPECT_EQ(calls, 1);
}

TEST(RefreshingCredentials, ConcurrentCallersShareOneFetch) {
  FakeSource source;
  // in_fetch counts the threads inside the callback at this moment and max_in_fetch keeps the
  // highest count seen. A peak of 1 shows that fetches do not overlap, which the call total alone
  // would not.
  std::atomic<int> in_fetch{0}, max_in_fetch{0};
  auto inner = source.fetch();
  RefreshingCredentialsProvider provider(
      [&] {
        int now_in = ++in_fetch;
        max_in_fetch = std::max(max_in_fetch.load(), now_in);
        // Holds the fetch open long enough for the other threads to arrive while it is still
        // running; an instant fetch could finish before they start and prove nothing.
        std::this_thread::sleep_for(50ms);
        Credentials c = inner();
        --in_fetch;
        return c;
      },
      "slow source", source.options());

  auto run_threads = [&] {
    std::vector<std::thread> threads;
    // The vector gets its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop goes on
    // changing i.
    std::vector<std::string> keys(16);
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { keys[i] = provider.get().access_key_id; });
    // All threads are joined before the keys are returned. This also lets the test move
    // source.now, a plain field, between rounds without racing a reader.
    for (auto& t : threads) t.join();
    return keys;
  };
  for (const auto& k : run_threads()) EXPECT_EQ(k, "AKID1");
  EXPECT_EQ(source.calls, 1);
  // Three minutes are left at 12:57, so the old keys may no longer be handed out while a refresh
  // runs. The fifteen threads that do not fetch have to wait for the result, hence AKID2 for all
  // sixteen.
  source.now += 57min;  // mandatory window: every thread needs new keys, one fetches them
  for (const auto& k : run_threads()) EXPECT_EQ(k, "AKID2");
  EXPECT_EQ(source.calls, 2);
  EXPECT_EQ(max_in_fetch, 1);
}

// --- credential_process --------------------------------------------------------------------

TEST(CredentialProcess, CommandLinesSplitLikeAShellWithoutExpansion) {
  // Single quotes keep their content as it is. Inside double quotes \" becomes a quote, but \n
  // stays a backslash and an n. Touching pieces join into one word, so 'it'\''s' gives it's, and
  // '' yields an empty argument instead of vanishing. Shell operators and variables come out as
  // ordinary words.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/bin/tool --profile x", {"/bin/tool", "--profile", "x"}},
      {"  tool  'a b'  \"c \\\"d\\\" \\n\" ", {"tool", "a b", "c \"d\" \\n"}},
      {"tool $HOME `id` ; rm -rf x | y", {"tool", "$HOME", "`id`", ";", "rm", "-rf", "x", "|", "y"}},
      {"tool a\\ b 'it'\\''s'", {"tool", "a b", "it's"}},
      {"tool ''", {"tool", ""}},
  };
  for (const auto& [command, words] : cases) EXPECT_EQ(split_command_line(command), words) << command;
  // A quote left open is an error; closing it silently would run a command with arguments nobody
  // wrote.
  EXPECT_THROW(split_command_line("tool 'open"), CredentialsError);
  EXPECT_THROW(split_command_line("tool \"open"), CredentialsError);
}

TEST(CredentialProcess, RunsTheCommandWithoutAShellAndReadsVersion1) {
  TempDir dir;
  auto args_file = dir.path() / "args";
  // The script writes each argument it receives on a line of its own, which makes word boundaries
  // visible, then prints valid version 1 output. Mode 0700 gives it the execute bit it needs to be
  // started directly.
  auto script = dir.write("print-creds.sh",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() + "'\n"
                          "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"SECRETPROC\","
                          " \"SessionToken\": \"TOKENPROC\", \"Expiration\": \"2030-05-01T10:00:00Z\"}'\n",
                          0700);
  // The tail of this command would behave differently under a shell: $HOME would expand and ";
  // touch injected" would run as a second command. Here they must arrive as five plain arguments,
  // with 'two words' as one of them.
  Credentials c = run_credential_process(script.string() + " 'two words' $HOME ; touch injected", "dev");
  EXPECT_EQ(c.access_key_id, "AKIDPROC");
  EXPECT_EQ(c.secret_access_key, "SECRETPROC");
  EXPECT_EQ(c.session_token, "TOKENPROC");
  EXPECT_EQ(dt::iso_z(*c.expiration), "2030-05-01T10:00:00Z");
  EXPECT_EQ(c.source, "custom-process");
  std::ifstream in(args_file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "two words\n$HOME\n;\ntouch\ninjected\n");
  // The path is relative, so it looks in the test's working directory, where a touch started by a
  // shell would have left the file.
  EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST(CredentialProcess, FailuresAreClearAndNeverQuoteTheOutput) {
  TempDir dir;
  // The name serves as script file name and failure label, and message is compared in full. Every
  // script prints the marker LEAKED, so an error that quoted the output would be caught.
  struct Case {
    std::string name;
    std::string script;
    std::string message;
  };
  // The first case prints otherwise usable keys and then exits with 3: a bad exit status outweighs
  // good output. In "no-secret" the marker sits in the key id, because the secret is what is
  // missing.
  const std::vector<Case> cases = {
      {"exit", "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"LEAKED\"}'; exit 3",
       "credential_process of profile (dev) failed with exit status 3"},
      {"version", "echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"LEAKED\"}'",
       "credential_process of profile (dev): unsupported Version 2, supported versions: 1"},
      {"no-version", "echo '{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"LEAKED\"}'",
       "credential_process of profile (dev): unsupported Version none, supported versions: 1"},
      {"not-json", "echo 'AccessKeyId=A SecretAccessKey=LEAKED'",
       "credential_process of profile (dev) did not print a JSON object"},
      {"no-secret", "echo '{\"Version\":1,\"AccessKeyId\":\"LEAKED\"}'",
       "credential_process of profile (dev): its output has no SecretAccessKey"},
      {"bad-expiry", "echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"LEAKED\",\"Expiration\":\"soon\"}'",
       "credential_process of profile (dev): its Expiration is not an ISO-8601 time"},
  };
  for (const auto& c : cases) {
    auto script = dir.write(c.name + ".sh", "#!/bin/sh\n" + c.script + "\n", 0700);
    try {
      run_credential_process(script.string(), "dev");
      ADD_FAILURE() << c.name;
    } catch (const CredentialsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      EXPECT_EQ(std::string(e.what()).find("LEAKED"), std::string::npos);
    }
  }
  try {
    // A program that cannot be started is reported differently from one that ran and failed. Only
    // a part of the message is compared here.
    run_credential_process(dir.path().string() + "/does-not-exist --x", "dev");
    ADD_FAILURE();
  } catch (const CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("could not run"), std::string::npos) << e.what();
  }
}

// --- container credentials -----------------------------------------------------------------

TEST(ContainerCredentials, FullUriOnLoopbackWithTheAuthorizationToken) {
  AwsUserEnv user;
  LocalServer server;
  // Collects the header of each request in order, so that the two fetches below can be compared in
  // one go.
  std::vector<std::string> seen_auth;
  server.server.Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    seen_auth.push_back(req.get_header_value("Authorization"));
    res.set_content(creds_json("AKIDECS"), "application/json");
  });
  server.start();

  EXPECT_FALSE(container_credentials_configured());
  user.env().set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds");
  user.env().set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token");
  EXPECT_TRUE(container_credentials_configured());
  Credentials c = fetch_container_credentials();
  EXPECT_EQ(c.access_key_id, "AKIDECS");
  EXPECT_EQ(c.secret_access_key, "SECRET-AKIDECS");
  EXPECT_EQ(c.session_token, "TOKEN-AKIDECS");
  EXPECT_EQ(dt::iso_z(*c.expiration), "2030-01-01T00:00:00Z");
  EXPECT_EQ(c.source, "container-role");

  // The token file wins over the variable and is read on every fetch.
  auto token_file = user.home().write("token", "file-token\n");
  // AWS_CONTAINER_AUTHORIZATION_TOKEN is still set, so the second entry of seen_auth shows the
  // precedence. The file ends in a newline but the header holds "file-token", so the line end is
  // stripped before use.
  user.env().set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file.string());
  fetch_container_credentials();
  EXPECT_EQ(seen_auth, (std::vector<std::string>{"env-token", "file-token"}));
}

TEST(ContainerCredentials, RelativeUriUsesTheContainerHost) {
  AwsUserEnv user;
  LocalServer server;
  server.server.Get("/v2/credentials/abc", [&](const httplib::Request& req, httplib::Response& res) {
    // httplib returns an empty string for a header that was not sent. No token variable is set in
    // this test, so none may appear.
    EXPECT_EQ(req.get_header_value("Authorization"), "");
    res.set_content(creds_json("AKIDREL"), "application/json");
  });
  server.start();
  user.env().set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc");
  // Both variables are set, and the keys can only come from the local server, so success means the
  // relative URI is preferred.
  user.env().set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://ignored.example.com/");
  ContainerCredentialsOptions options;
  // Stands in for the fixed container host, which a test could not reach.
  options.relative_base = server.url();
  EXPECT_EQ(fetch_container_credentials(options).access_key_id, "AKIDREL");
}

TEST(ContainerCredentials, RefusesOtherHostsAndReportsFailuresWithoutTheToken) {
  AwsUserEnv user;
  // The host has to be judged after parsing, not by how the text begins: one of these names merely
  // starts with the loopback address, and in another the real host follows the "@". HTTPS does not
  // excuse a foreign host either, and a file URL is refused as well.
  for (const std::string url : {"http://169.254.169.254/latest", "https://credentials.example.com/x",
                                "http://127.0.0.1.example.com/x", "http://user@evil.example.com/x", "file:///etc/passwd"}) {
    user.env().set("AWS_CONTAINER_CREDENTIALS_FULL_URI", url);
    EXPECT_THROW(fetch_container_credentials(), CredentialsError) << url;
  }

  LocalServer server;
  server.server.Get("/denied", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  server.start();
  user.env().set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/denied");
  user.env().set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "SECRET-TOKEN");
  try {
    fetch_container_credentials();
    ADD_FAILURE();
  } catch (const CredentialsError& e) {
    std::string text = e.what();
    // The status must be in the message so that a user can tell a refusal from a connection
    // problem, while the token sent with the request must stay out of it.
    EXPECT_NE(text.find("HTTP 403"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos);
  }

  user.env().set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "bad\r\nX-Injected: 1");
  EXPECT_THROW(fetch_container_credentials(), CredentialsError);
}

// --- EC2 instance metadata -----------------------------------------------------------------

namespace {
// Plays the metadata service over a LocalServer and writes one line per request, so tests can
// check which calls were made, in what order and with which token. A test that changes
// token_status does so before the first request.
struct FakeImds {
  LocalServer server;
  std::vector<std::string> log;  // "PUT /latest/api/token ttl=21600", "GET ... token=..."
  std::mutex mutex;
  int token_status = 200;

  FakeImds() {
    server.server.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      record("PUT " + req.path + " ttl=" + req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
      res.status = token_status;
      // With any other status the reply has no token in it, which is how a service without token
      // support is imitated.
      if (token_status == 200) res.set_content("imds-token", "text/plain");
    });
    server.server.Get("/latest/meta-data/iam/security-credentials/",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        // If the client sends no token header, the line ends in "token=", which
                        // the test of the older service looks for.
                        record("GET role token=" + req.get_header_value("X-aws-ec2-metadata-token"));
                        res.set_content("scanner-role", "text/plain");
                      });
    server.server.Get("/latest/meta-data/iam/security-credentials/scanner-role",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        record("GET creds token=" + req.get_header_value("X-aws-ec2-metadata-token"));
                        // substr(1) drops the opening brace of creds_json(), so its fields
                        // continue the object begun here:
                        // {"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"AKIDIMDS",...}.
                        res.set_content(R"({"Code":"Success","Type":"AWS-HMAC",)" + creds_json("AKIDIMDS").substr(1),
                                        "application/json");
                      });
    server.start();
  }
  // Handlers run on the server's threads, so appends to the log are serialised.
  void record(const std::string& line) {
    std::lock_guard lock(mutex);
    log.push_back(line);
  }
};
}  // namespace

TEST(InstanceMetadata, TokenFirstThenRoleThenCredentials) {
  AwsUserEnv user;
  FakeImds imds;
  // AwsUserEnv switches the metadata lookup off, so tests that want it must remove the variable
  // first.
  user.env().unset("AWS_EC2_METADATA_DISABLED");
  // The extra slash checks that endpoint and path are joined without doubling it; the handlers
  // match exact paths.
  user.env().set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url() + "/");
  auto c = fetch_instance_metadata_credentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "AKIDIMDS");
  EXPECT_EQ(c->session_token, "TOKEN-AKIDIMDS");
  EXPECT_EQ(c->source, "iam-role");
  // The token from the PUT must accompany both GETs, and the role name returned by the first GET
  // forms the path of the second.
  EXPECT_EQ(imds.log, (std::vector<std::string>{"PUT /latest/api/token ttl=21600", "GET role token=imds-token",
                                                "GET creds token=imds-token"}));
}

TEST(InstanceMetadata, OlderServiceWithoutTokensStillAnswers) {
  AwsUserEnv user;
  FakeImds imds;
  imds.token_status = 404;
  InstanceMetadataOptions options;
  options.endpoint = imds.server.url();
  user.env().unset("AWS_EC2_METADATA_DISABLED");
  ASSERT_TRUE(fetch_instance_metadata_credentials(options));
  // After a 404 for the token the client carries on without one, as the empty value shows.
  EXPECT_EQ(imds.log.back(), "GET creds token=");
  user.env().set("AWS_EC2_METADATA_V1_DISABLED", "true");
  // Same service, same 404, but requests without a token are now forbidden, so the result is empty
  // rather than an error.
  EXPECT_FALSE(fetch_instance_metadata_credentials(options));
}

TEST(InstanceMetadata, DisabledOrUnreachableGivesNothing) {
  AwsUserEnv user;
  FakeImds imds;
  InstanceMetadataOptions options;
  options.endpoint = imds.server.url();
  EXPECT_FALSE(fetch_instance_metadata_credentials(options));  // AWS_EC2_METADATA_DISABLED=true
  // The empty log shows that the switch prevents the requests themselves, not just the use of
  // their answer.
  EXPECT_TRUE(imds.log.empty());

  user.env().unset("AWS_EC2_METADATA_DISABLED");
  // A port nobody listens on: refused at once, one attempt.
  LocalServer closed;
  // Starting and then stopping a server yields a port number that was free a moment ago and now
  // has no listener.
  closed.start();
  std::string dead = closed.url();
  closed.server.stop();
  options.endpoint = dead;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_instance_metadata_credentials(options));
  // Loose enough for a slow machine, yet it fails if the lookup hangs or keeps retrying, which
  // would delay every program run outside EC2.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// --- their place in the default chain ----------------------------------------------------

TEST(CredentialsChainEndpoints, ContainerThenInstanceMetadataWhenNothingElseIsConfigured) {
  AwsUserEnv user;
  FakeImds imds;
  user.env().unset("AWS_EC2_METADATA_DISABLED");
  user.env().set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.url());
  Credentials from_imds = default_credentials_provider()->get();
  EXPECT_EQ(from_imds.access_key_id, "AKIDIMDS");
  // Three entries are one full lookup: the token PUT, the role GET and the credentials GET. A
  // second lookup would make it six.
  EXPECT_EQ(imds.log.size(), 3u) << "the probe's credentials are used, not fetched twice";

  LocalServer container;
  container.server.Get("/creds", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(creds_json("AKIDECS"), "application/json");
  });
  container.start();
  // The metadata endpoint stays configured, so getting AKIDECS shows that the container source is
  // asked first. Each check builds a new provider, so keys cached by an earlier one cannot answer.
  user.env().set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.url() + "/creds");
  EXPECT_EQ(default_credentials_provider()->get().access_key_id, "AKIDECS");

  // A profile with keys comes first.
  user.write_credentials("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
  // Both endpoints are still reachable at this point, so the file wins by its place in the chain
  // and not for lack of others.
  EXPECT_EQ(default_credentials_provider()->get().access_key_id, "AKIDFILE");
}

}  // namespace credentials_test
