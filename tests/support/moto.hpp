#pragma once
// The machine's moto_server as a test peer: started once per test executable on a free
// 127.0.0.1 port (MOTO_EC2_LOAD_DEFAULT_AMIS=false), stopped when the executable exits.
// Seeding runs boto3 scripts in the Python that has moto.

#include <optional>
#include <string>

#include "tarnveldo/aws/client.hpp"

namespace tarnveldo::testing {

class MotoServer {
 public:
  // The shared server, started on first use; nullptr when moto_server cannot be found or
  // started (the reason is in `unavailable_reason()`).
  static MotoServer* instance();
  static const std::string& unavailable_reason();
  // A second server that checks every request's signature and IAM permissions
  // (INITIAL_NO_AUTH_ACTION_COUNT): its only valid keys are `access_key_id` /
  // `secret_access_key` of an administrator user created at start. Its checker wrongly rejects
  // rest-json GETs and percent-encoded S3 keys, so tests keep to other requests there.
  static MotoServer* instance_with_auth();

  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  const std::string& url() const { return url_; }
  // Forgets every resource (moto's reset API).
  void reset();
  // Runs a Python/boto3 script with AWS_ENDPOINT_URL pointing at this server and dummy
  // credentials; `boto3`, `json` are imported and `region` is set. Returns its standard output;
  // throws on failure.
  std::string seed(const std::string& script, const std::string& region = "us-east-1") const;

 private:
  MotoServer() = default;
  bool start(std::string& reason, int no_auth_actions);
  bool create_admin_keys(std::string& reason);

  std::string moto_path_;
  std::string python_;
  std::string url_;
  int pid_ = -1;

 public:
  std::string access_key_id;
  std::string secret_access_key;
};

// A session pointed at moto through AWS_ENDPOINT_URL-style options, with dummy credentials.
aws::Session moto_session(const std::string& region = "us-east-1");

// Skips the current test when moto is not available.
#define TARNVELDO_REQUIRE_MOTO()                                                            \
  do {                                                                                      \
    if (!::tarnveldo::testing::MotoServer::instance())                                      \
      GTEST_SKIP() << "moto_server unavailable: " << ::tarnveldo::testing::MotoServer::unavailable_reason(); \
  } while (0)

// A free TCP port on 127.0.0.1.
int free_port();

}  // namespace tarnveldo::testing
