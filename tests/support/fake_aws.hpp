#pragma once
// The project's own small fake AWS endpoint: an HTTP server on 127.0.0.1 answering each
// operation with scripted replies, in order, recording every request and checking that each
// carries a well-formed SigV4 Authorization header for the expected service and region. It
// serves many connections at once (a pool of 64 threads, a listen backlog of 128), so that
// parallel scans and benchmarks measure the client, not the fake.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnveldo/aws/client.hpp"

namespace httplib {
class Server;
}

namespace tarnveldo::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // pause before answering
  bool never = false;                  // never answer: the request is held until the endpoint stops
  bool reset = false;                  // drop the connection part-way through the reply's body
};

struct RecordedRequest {
  std::string operation;  // as matched (see FakeAws::on)
  int client_port = 0;    // the TCP connection's client port
  std::string method;
  std::string path;  // as sent, still encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::map<std::string, std::string> headers;              // names lower-cased
  std::string body;
  std::map<std::string, std::string> form;  // decoded form body (query / ec2)

  std::string header(const std::string& lower_name) const;
  std::string form_value(const std::string& key) const;
  std::string query_value(const std::string& key) const;
  // "Credential" scope of the Authorization header: service and region.
  std::string signed_service() const;
  std::string signed_region() const;
};

class FakeAws {
 public:
  FakeAws();
  ~FakeAws();
  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  std::string url() const;
  int port() const { return port_; }

  // Queues a reply for an operation. The operation of a request is the X-Amz-Target's operation
  // (json), the form's Action (query, ec2), else "METHOD /path" (rest), e.g. "GET /bucket".
  void on(const std::string& operation, FakeReply reply);
  void on_xml(const std::string& operation, const std::string& body, int status = 200);
  void on_json(const std::string& operation, const std::string& body, int status = 200);
  // Queues a reply for the requests of `operation` whose body contains `needle` (a bucket's
  // dimension in a metric query, say), for work whose requests come in no fixed order. These
  // replies are served, first queued first, before the operation's other queued replies.
  void on_matching(const std::string& operation, const std::string& needle, FakeReply reply);
  void on_json_matching(const std::string& operation, const std::string& needle, const std::string& body,
                        int status = 200);
  // The reply to every request of `operation` that finds no queued reply (instead of a problem).
  void always(const std::string& operation, FakeReply reply);
  // Every request that finds no reply of its own is sent on, unchanged, to the endpoint at
  // `base_url` ("http://127.0.0.1:PORT", moto say), and that endpoint's answer comes back: the
  // fake then answers only the operations the other endpoint lacks. Such requests are recorded
  // but are no problem.
  void pass_to(const std::string& base_url);
  // A pause before every reply (on top of a reply's own delay).
  void set_latency(std::chrono::milliseconds latency);

  // How many requests of `operation` arrived, and over how many TCP connections all requests
  // came (distinct client ports).
  std::size_t count(const std::string& operation) const;
  std::size_t connection_count() const;
  // The most requests the fake held at one time (counted while replies wait out their delay or
  // the latency).
  std::size_t max_in_flight() const;

  std::vector<RecordedRequest> requests() const;
  // Requests whose signature was missing or malformed, or signed for another service/region
  // than `expect_signing` says, and requests no reply was queued for.
  std::vector<std::string> problems() const;
  void expect_signing(const std::string& service, const std::string& region);

  // A session pointed at this endpoint with dummy credentials and no pauses between attempts;
  // the pauses it would have made are appended to `sleeps` when given.
  aws::Session session(const std::string& region = "us-east-1",
                       std::vector<std::chrono::milliseconds>* sleeps = nullptr) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<FakeReply>> replies_;
  struct MatchingReply {
    std::string operation;
    std::string needle;
    FakeReply reply;
  };
  std::deque<MatchingReply> matching_replies_;
  std::map<std::string, FakeReply> standing_replies_;
  std::string pass_to_url_;
  std::chrono::milliseconds latency_{0};
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> problems_;
  std::string expected_service_;
  std::string expected_region_;
};

// The SigV4 Authorization header problems of a request ("" when well formed): algorithm,
// Credential=<key>/<yyyymmdd>/<region>/<service>/aws4_request matching X-Amz-Date,
// SignedHeaders including host and x-amz-date, a 64-hex-digit Signature.
std::string sigv4_header_problem(const RecordedRequest& request);

}  // namespace tarnveldo::testing
