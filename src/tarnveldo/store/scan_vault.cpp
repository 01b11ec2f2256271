#include "tarnveldo/store/scan_vault.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tarnveldo/aws/errors.hpp"
#include "tarnveldo/aws/http.hpp"
#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_error.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"
#include "tarnveldo/providers/aws/safe_session.hpp"

#ifndef TARNVELDO_DEFAULT_DASHBOARD_URL
#define TARNVELDO_DEFAULT_DASHBOARD_URL ""
#endif

namespace tarnveldo::store {

const char* const DEFAULT_DASHBOARD_URL = TARNVELDO_DEFAULT_DASHBOARD_URL;

namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("tarnveldo.store.scan_vault");
  return instance;
}

constexpr const char* kTimestampMeta = "tarnveldo-scan-timestamp";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_digits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number_at(const std::string& text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// A caller's timestamp becomes a key segment and is compared as text with the stored one, so
// only the compact UTC form of a real time is taken: any other text could split the key, climb
// out of the tenant's folder for path-normalising tools, or stop the latest copy from updating.
void check_timestamp(const std::string& ts) {
  auto fail = [&] {
    throw ValueError("Invalid timestamp '" + log::escape_control(ts) + "': expected UTC time as YYYYMMDDTHHMMSSZ");
  };
  if (ts.size() != 16 || ts[8] != 'T' || ts[15] != 'Z' || !is_digits(ts, 0, 8) || !is_digits(ts, 9, 6)) fail();
  const int year = number_at(ts, 0, 4), month = number_at(ts, 4, 2), day = number_at(ts, 6, 2);
  const int hour = number_at(ts, 9, 2), minute = number_at(ts, 11, 2), second = number_at(ts, 13, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) fail();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) fail();
}

// How many following seconds a save tries before it gives up on finding a free scan key.
constexpr int kMaxKeyAttempts = 60;

// S3's answers to a conditional write whose key is taken: the object exists (412), or another
// conditional write to it is in flight (409).
bool key_taken(const tarnveldo::aws::ServiceError& e) {
  return e.code() == "PreconditionFailed" || e.code() == "ConditionalRequestConflict" || e.http_status() == 412;
}

// The compact timestamp one second later.
std::string next_second(const std::string& ts) {
  auto parsed = core::datetime::parse_iso8601(ts);
  if (!parsed) throw ValueError("Invalid timestamp '" + log::escape_control(ts) + "'");
  return core::datetime::format(parsed->utc() + std::chrono::seconds(1), "%Y%m%dT%H%M%SZ");
}

void check_expiry(long long expires_in) {
  if (expires_in < 1 || expires_in > kMaxPresignSeconds) {
    throw ValueError("Invalid expires_in " + std::to_string(expires_in) + ": presigned links last 1 to " +
                     std::to_string(kMaxPresignSeconds) + " seconds");
  }
}

// RFC 3986 unreserved bytes stay; every other byte, "/" included, becomes %XX.
std::string encode_query_value(const std::string& text) { return tarnveldo::aws::uri_encode(text, true); }

std::string bucket_region(const tarnveldo::aws::Session& session, const std::string& bucket) {
  try {
    auto probe = session.client("s3");
    nlohmann::json reply = probe->call("GetBucketLocation", {{"Bucket", bucket}});
    auto it = reply.find("LocationConstraint");
    if (it == reply.end() || !it->is_string() || it->get<std::string>().empty()) return "us-east-1";
    std::string location = it->get<std::string>();
    // The legacy location of Ireland.
    if (location == "EU") return "eu-west-1";
    return location;
  } catch (const std::exception&) {
    return session.region().empty() ? std::string("us-east-1") : session.region();
  }
}

}  // namespace

std::string validate_tenant_id(const std::string& tenant_id) {
  bool ok = !tenant_id.empty() && tenant_id.size() <= 128 && is_ascii_alnum(tenant_id[0]);
  for (std::size_t i = 1; ok && i < tenant_id.size(); ++i) {
    const char c = tenant_id[i];
    ok = is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) {
    throw ValueError("Invalid tenant_id '" + tenant_id +
                     "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, no path "
                     "separators)");
  }
  return tenant_id;
}

std::string ScanRecord::label() const {
  std::string out = tenant_id;
  out += " / ";
  out += timestamp;
  return out;
}

std::string dashboard_base() {
  const char* value = std::getenv("TARNVELDO_DASHBOARD_URL");
  std::string base = value != nullptr ? std::string(value) : std::string(DEFAULT_DASHBOARD_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

S3ScanStore::S3ScanStore(const providers::aws::SafeAwsSession& session, std::string bucket, ScanStoreOptions options)
    : S3ScanStore(session.raw_session(), std::move(bucket), std::move(options)) {}

S3ScanStore::S3ScanStore(const tarnveldo::aws::Session& session, std::string bucket, ScanStoreOptions options)
    : bucket_(std::move(bucket)), options_(std::move(options)) {
  client_ = session.client("s3", bucket_region(session, bucket_));
}

std::string S3ScanStore::save(const OrderedJson& envelope, const std::string& tenant_id,
                              const std::optional<std::string>& timestamp) {
  validate_tenant_id(tenant_id);
  std::string ts;
  if (timestamp) {
    check_timestamp(*timestamp);
    ts = *timestamp;
  } else {
    ts = core::datetime::format(options_.clock ? options_.clock() : core::datetime::now_utc(), "%Y%m%dT%H%M%SZ");
  }
  std::string folder = SCANS_PREFIX;
  folder += '/';
  folder += tenant_id;
  folder += '/';
  const std::string body = core::json_text::pretty(envelope);

  // A stored scan is never replaced: the scan object is written only where no object exists
  // (If-None-Match: *), and a taken key moves the save to the following second, so two scans of
  // one tenant started in the same second are both kept, each under its own key.
  nlohmann::json request = {{"Bucket", bucket_},
                            {"Body", body},
                            {"ContentType", "application/json"},
                            {"ServerSideEncryption", "aws:kms"}};
  std::string s3_key;
  for (int attempt = 1;; ++attempt) {
    s3_key = folder + ts + ".json";
    request["Key"] = s3_key;
    request["Metadata"] = {{kTimestampMeta, ts}};
    request["IfNoneMatch"] = "*";
    try {
      client_->call("PutObject", request);
      break;
    } catch (const tarnveldo::aws::ServiceError& e) {
      if (!key_taken(e)) throw;
      if (attempt == kMaxKeyAttempts) {
        throw Error("no free scan key in s3://" + bucket_ + "/" + folder + ": the " + std::to_string(kMaxKeyAttempts) +
                    " keys up to " + s3_key + " are all taken");
      }
      ts = next_second(ts);
    }
  }
  request.erase("IfNoneMatch");

  const std::string latest_key = folder + "latest.json";
  if (existing_latest_is_newer(latest_key, ts)) {
    logger()->info("Skipping latest.json overwrite \u2014 newer scan already published for tenant {}", tenant_id);
  } else {
    request["Key"] = latest_key;
    request["CacheControl"] = "no-cache, must-revalidate";
    client_->call("PutObject", request);
  }
  logger()->info("Saved scan to s3://{}/{}", bucket_, s3_key);
  return s3_key;
}

bool S3ScanStore::existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp) {
  nlohmann::json head;
  try {
    head = client_->call("HeadObject", {{"Bucket", bucket_}, {"Key", latest_key}});
  } catch (const std::exception&) {
    return false;
  }
  auto meta = head.find("Metadata");
  if (meta == head.end() || !meta->is_object()) return false;
  auto stored = meta->find(kTimestampMeta);
  if (stored == meta->end() || !stored->is_string() || stored->get<std::string>().empty()) return false;
  return stored->get<std::string>() > new_timestamp;
}

std::optional<OrderedJson> S3ScanStore::load(const std::string& s3_key) {
  nlohmann::json reply = client_->call("GetObject", {{"Bucket", bucket_}, {"Key", s3_key}});
  const std::string body = reply.value("Body", std::string());
  for (std::size_t i = 0; i < body.size();) {
    if (!core::json_text::try_decode_utf8(body, i)) {
      throw ValueError("The scan s3://" + bucket_ + "/" + log::escape_control(s3_key) + " is not UTF-8 text");
    }
  }
  OrderedJson doc;
  const std::string where = "s3://" + bucket_ + "/" + log::escape_control(s3_key);
  try {
    core::json_limits::check_depth(body, "The scan " + where);
    doc = OrderedJson::parse(body);
  } catch (const core::json_limits::TooDeep&) {
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw ValueError("The scan " + where + " is not JSON: " + core::json_error_text(e));
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    throw TypeError("The scan s3://" + bucket_ + "/" + log::escape_control(s3_key) + " holds a JSON " +
                    doc.type_name() + ", not an object");
  }
  return doc;
}

void S3ScanStore::delete_scan(const std::string& s3_key) {
  client_->call("DeleteObject", {{"Bucket", bucket_}, {"Key", s3_key}});
  logger()->info("Deleted scan s3://{}/{}", bucket_, s3_key);
}

std::vector<ScanRecord> S3ScanStore::list_scans(const std::optional<std::string>& tenant_id, long long limit) {
  std::string prefix = std::string(SCANS_PREFIX) + "/";
  const std::string root = prefix;
  if (tenant_id && !tenant_id->empty()) {
    validate_tenant_id(*tenant_id);
    prefix += *tenant_id;
    prefix += '/';
  }
  std::vector<ScanRecord> records;
  try {
    client_->paginate("ListObjectsV2", {{"Bucket", bucket_}, {"Prefix", prefix}}, [&](const nlohmann::json& page) {
      auto contents = page.find("Contents");
      if (contents == page.end() || !contents->is_array()) return;
      for (const auto& object : *contents) {
        const std::string key = object.at("Key").get<std::string>();
        const std::string suffix = "/latest.json";
        if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) continue;
        std::string rest = key.rfind(root, 0) == 0 ? key.substr(root.size()) : key;
        const auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        ScanRecord record;
        record.tenant_id = rest.substr(0, slash);
        std::string second = rest.substr(slash + 1);
        second = second.substr(0, second.find('/'));
        for (auto pos = second.find(".json"); pos != std::string::npos; pos = second.find(".json")) second.erase(pos, 5);
        record.timestamp = std::move(second);
        record.s3_key = key;
        if (auto size = object.find("Size"); size != object.end() && size->is_number_integer()) {
          record.size_bytes = size->get<long long>();
        }
        if (auto modified = object.find("LastModified"); modified != object.end() && modified->is_string()) {
          record.last_modified = modified->get<std::string>();
        }
        records.push_back(std::move(record));
      }
    });
  } catch (const std::exception& e) {
    logger()->warn("Failed to list scans from S3: {}", describe_exception(e));
    return {};
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ScanRecord& a, const ScanRecord& b) { return a.timestamp > b.timestamp; });
  const long long count = static_cast<long long>(records.size());
  long long keep = limit >= 0 ? std::min(limit, count) : std::max(0LL, count + limit);
  records.resize(static_cast<std::size_t>(keep));
  return records;
}

std::optional<OrderedJson> S3ScanStore::load_latest(const std::string& tenant_id) {
  auto records = list_scans(tenant_id, 1);
  if (records.empty()) return std::nullopt;
  return load(records.front().s3_key);
}

std::string S3ScanStore::get_presigned_url(const std::string& s3_key, long long expires_in) {
  check_expiry(expires_in);
  return client_->presigned_url("GetObject", {{"Bucket", bucket_}, {"Key", s3_key}}, std::chrono::seconds(expires_in));
}

std::string S3ScanStore::get_dashboard_url(const std::string& s3_key, long long expires_in) {
  std::string link = dashboard_base();
  link += "/?source=";
  link += encode_query_value(get_presigned_url(s3_key, expires_in));
  return link;
}

std::vector<std::string> S3ScanStore::list_tenants() {
  const std::string root = std::string(SCANS_PREFIX) + "/";
  std::set<std::string> tenants;
  try {
    client_->paginate("ListObjectsV2", {{"Bucket", bucket_}, {"Prefix", root}, {"Delimiter", "/"}},
                      [&](const nlohmann::json& page) {
                        auto prefixes = page.find("CommonPrefixes");
                        if (prefixes == page.end() || !prefixes->is_array()) return;
                        for (const auto& entry : *prefixes) {
                          std::string p = entry.at("Prefix").get<std::string>();
                          if (p.rfind(root, 0) == 0) p.erase(0, root.size());
                          while (!p.empty() && p.back() == '/') p.pop_back();
                          if (!p.empty()) tenants.insert(std::move(p));
                        }
                      });
  } catch (const std::exception& e) {
    logger()->warn("Failed to list tenants from S3: {}", describe_exception(e));
  }
  return {tenants.begin(), tenants.end()};
}

}  // namespace tarnveldo::store
