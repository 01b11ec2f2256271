#pragma once
// The pricing snapshot: an optional JSON file of on-demand prices given on the command line
// (--pricing-snapshot FILE). Rules ask it first and fall back to their built-in prices when it
// has no answer; without a file every lookup answers "no price".
//
// File format (documented for users in docs/pricing-snapshot.md):
//
//   {
//     "version": 1,                                  required, the format version
//     "currency": "USD",                             optional; only USD is accepted
//     "generated_at": "2026-01-15T00:00:00Z",        optional ISO-8601 date or date-time
//     "source": "any text",                          optional, not interpreted
//     "prices": {                                    optional
//       "<kind>": {
//         "<region>": <price>                        a kind without variants, or
//         "<region>": {"<variant>": <price>, ...}    a kind priced per variant
//       }
//     },
//     "bedrock_provisioned_throughput": {            optional
//       "as_of": "2026-01-10",                       optional date of the Bedrock prices
//       "prices": {"<region>": {"<model id>": {"<commitment>": <price>}}}
//     }
//   }
//
// Prices are numbers in USD from 0 to MAX_PRICE_USD per priced unit. Units by kind: "ec2_instance" (variant: the
// instance type), "rds_instance" (variant: the instance class), "elb" (variant "alb", "nlb" or
// "gateway"), "nat_gateway" and "eip" per hour; "ec2_volume" (variant: the volume type),
// "ebs_snapshot" and "cloudwatch_log_group" (variant "storage_per_gb_month") per GB-month.
// A region's plain number stands for the variant "_default", which is also what a lookup
// without a variant asks for. Bedrock throughput prices are per model unit and hour, keyed by
// the commitment term as AWS names it ("NoCommitment", "OneMonth", "SixMonths").
//
// A loaded snapshot is immutable; any number of threads may query one loader at once.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnveldo/core/datetime.hpp"

namespace tarnveldo::pricing {

// The highest price a snapshot may give, in USD per priced unit (an hour, a GB-month, a model
// unit and hour): far above any list price, low enough that no amount made from it overflows.
inline constexpr double MAX_PRICE_USD = 1'000'000.0;

struct SnapshotData;

class SnapshotLoader {
 public:
  // The snapshot configured for the process (set_snapshot_path), or one without prices.
  SnapshotLoader();
  // Reads `file`; FileNotFoundError when it cannot be opened, ValueError naming the file and
  // the offending entry when it is not a valid snapshot.
  explicit SnapshotLoader(const std::filesystem::path& file);
  // A snapshot from an already parsed document; `source` names it in error messages.
  static SnapshotLoader from_json(const nlohmann::json& document, const std::string& source = "pricing snapshot");

  // The price of `kind` in `region` for `variant` ("_default" when none is given), or nullopt.
  std::optional<double> get_price(std::string_view kind, std::string_view region,
                                  std::optional<std::string_view> variant = std::nullopt) const;

  // The variants the snapshot prices for `kind` in `region`, in text order; none for a kind
  // priced without variants.
  std::vector<std::string> variants(std::string_view kind, std::string_view region) const;

  // USD per model unit and hour of a Bedrock provisioned throughput, or nullopt.
  std::optional<double> get_bedrock_pt_price(std::string_view model_id, std::string_view commitment_duration,
                                             std::string_view region) const;

  // Whole days since the Bedrock prices were taken ("as_of", else the file's "generated_at"),
  // or nullopt when the snapshot does not say.
  std::optional<long long> bedrock_snapshot_age_days() const;
  std::optional<long long> bedrock_snapshot_age_days(core::datetime::TimePoint now) const;

  // The file the prices came from; empty without one.
  const std::string& source() const;

 private:
  explicit SnapshotLoader(std::shared_ptr<const SnapshotData> data);
  std::shared_ptr<const SnapshotData> data_;
};

// Configures the snapshot file that SnapshotLoader() reads from now on (nullopt: none). The
// file is read and checked here, so a bad file is reported once, before any scan starts.
void set_snapshot_path(const std::optional<std::filesystem::path>& file);

// One rule module's shared snapshot: created on first use and then kept for the process. A
// failed creation is not remembered, so the next call tries again.
class SnapshotSlot {
 public:
  using Factory = std::function<std::shared_ptr<const SnapshotLoader>()>;
  // `factory` makes the loader; by default SnapshotLoader() over the configured file.
  explicit SnapshotSlot(Factory factory = {});

  std::shared_ptr<const SnapshotLoader> get();

 private:
  Factory factory_;
  std::once_flag once_;
  std::shared_ptr<const SnapshotLoader> loader_;
};

}  // namespace tarnveldo::pricing
