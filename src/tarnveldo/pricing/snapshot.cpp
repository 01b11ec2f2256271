/*
 * Reads a pricing JSON into an immutable SnapshotData and answers price lookups from it. Parsing
 * throws at the first bad entry, so no half-read snapshot is ever published. set_snapshot_path
 * keeps one data object for the process behind a mutex, and a default-built loader copies that
 * shared pointer. The path must therefore be set before such loaders are built, since a later
 * change does not reach those that exist. Price queries read only the loader's own data and take
 * no lock.
 */
#include "tarnveldo/pricing/snapshot.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_error.hpp"
#include "tarnveldo/core/json_limits.hpp"
#include "tarnveldo/core/json_text.hpp"
#include "tarnveldo/core/log.hpp"

namespace tarnveldo::pricing {

namespace {

// std::less<> lets find take a string_view without building a string, and the map's sorted keys
// give variants() its text order.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;
// Three levels of keys down to a price: kind/region/variant or region/model/commitment.
using PriceTree = TextMap<TextMap<TextMap<double>>>;

constexpr std::string_view kDefaultVariant = "_default";

// Uses find at each level, since operator[] would insert and does not work on a const map. A miss
// at any level gives nullopt, which is distinct from a stored price of 0.
std::optional<double> lookup(const PriceTree& tree, std::string_view a, std::string_view b, std::string_view c) {
  auto i = tree.find(a);
  if (i == tree.end()) return std::nullopt;
  auto j = i->second.find(b);
  if (j == i->second.end()) return std::nullopt;
  auto k = j->second.find(c);
  if (k == j->second.end()) return std::nullopt;
  return k->second;
}

// Checks JSON values and converts them; each failure names the source and the dotted path of the
// entry, such as prices.eip.us-east-1.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    // The path can hold keys from the document itself, so control characters are escaped before
    // they reach the message.
    throw ValueError("Invalid pricing snapshot " + source_ + ": " + log::escape_control(where) + " " + what);
  }

  const nlohmann::json& object(const nlohmann::json& value, const std::string& where) const {
    if (!value.is_object()) fail(where, "must be a JSON object");
    return value;
  }

  double price(const nlohmann::json& value, const std::string& where) const {
    if (!value.is_number()) fail(where, "must be a number");
    const double p = value.get<double>();
    // A price past the ceiling is a typo or a unit mix-up, and would carry amounts out of range.
    if (!std::isfinite(p) || p < 0.0 || p > MAX_PRICE_USD) {
      fail(where, "is " + core::json_text::dumps(value, {}) + "; a price must be a number from 0 to 1,000,000 USD");
    }
    return p;
  }

  core::datetime::TimePoint date(const nlohmann::json& value, const std::string& where) const {
    if (!value.is_string()) fail(where, "must be an ISO-8601 date or date-time text");
    auto parsed = core::datetime::parse_iso8601(value.get_ref<const std::string&>());
    if (!parsed) fail(where, "must be an ISO-8601 date or date-time text");
    return parsed->utc();
  }

  // {"a": {"b": price | {"c": price}}}; a plain price at the second level stands for "_default"
  // when `allow_plain` is set.
  PriceTree tree(const nlohmann::json& value, const std::string& where, bool allow_plain) const {
    PriceTree out;
    for (const auto& [a, level1] : object(value, where).items()) {
      const std::string w1 = where + "." + a;
      auto& slot1 = out[a];
      for (const auto& [b, level2] : object(level1, w1).items()) {
        const std::string w2 = w1 + "." + b;
        auto& slot2 = slot1[b];
        // A plain 0.005 under eip and us-east-1 is stored as eip, us-east-1, _default, the key
        // get_price uses without a variant. When allow_plain is false, a number goes on to
        // object() and is rejected there.
        if (allow_plain && level2.is_number()) {
          slot2[std::string(kDefaultVariant)] = price(level2, w2);
          continue;
        }
        for (const auto& [c, leaf] : object(level2, w2).items()) slot2[c] = price(leaf, w2 + "." + c);
      }
    }
    return out;
  }

 private:
  std::string source_;
};

struct Configured {
  std::mutex mutex;
  std::shared_ptr<const SnapshotData> data;
};

// A local static is built on first use, and C++ makes that initialisation thread-safe, so the slot
// is ready even for a caller that runs during static initialisation.
Configured& configured() {
  static Configured c;
  return c;
}

}  // namespace

struct SnapshotData {
  std::string source;
  PriceTree prices;   // kind -> region -> variant -> price
  PriceTree bedrock;  // region -> model id -> commitment -> price
  std::optional<core::datetime::TimePoint> bedrock_as_of;
};

namespace {

std::shared_ptr<const SnapshotData> parse(const nlohmann::json& document, const std::string& source) {
  Reader reader(source);
  auto data = std::make_shared<SnapshotData>();
  data->source = source;
  reader.object(document, "the document");
  static const std::set<std::string, std::less<>> known = {"version", "currency", "generated_at", "source", "prices",
                                                           "bedrock_provisioned_throughput"};
  // Unknown keys are errors, so a misspelt section name does not pass for a missing one and
  // silently leave its prices out.
  for (const auto& [key, value] : document.items()) {
    if (!known.count(key)) reader.fail("key " + key, "is not part of the snapshot format");
  }
  // The contains test comes first because reading an absent key from a const nlohmann::json with
  // [] is undefined.
  if (!document.contains("version") || document["version"] != 1) reader.fail("version", "must be 1");
  if (document.contains("currency") && document["currency"] != "USD") reader.fail("currency", "must be \"USD\"");
  std::optional<core::datetime::TimePoint> generated_at;
  if (document.contains("generated_at")) generated_at = reader.date(document["generated_at"], "generated_at");
  if (document.contains("source") && !document["source"].is_string()) reader.fail("source", "must be a text");
  if (document.contains("prices")) data->prices = reader.tree(document["prices"], "prices", true);
  if (document.contains("bedrock_provisioned_throughput")) {
    const auto& section = reader.object(document["bedrock_provisioned_throughput"], "bedrock_provisioned_throughput");
    for (const auto& [key, value] : section.items()) {
      if (key != "as_of" && key != "prices") {
        reader.fail("bedrock_provisioned_throughput." + key, "is not part of the snapshot format");
      }
    }
    if (section.contains("as_of")) data->bedrock_as_of = reader.date(section["as_of"], "bedrock_provisioned_throughput.as_of");
    if (section.contains("prices")) {
      data->bedrock = reader.tree(section["prices"], "bedrock_provisioned_throughput.prices", false);
    }
  }
  // Runs after the Bedrock section is read, so its own as_of wins and generated_at only fills the
  // gap; with neither, the age stays unknown.
  if (!data->bedrock_as_of) data->bedrock_as_of = generated_at;
  return data;
}

std::shared_ptr<const SnapshotData> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileNotFoundError("Cannot read pricing snapshot " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json document;
  try {
    // Depth is checked before parsing, so text nested too deeply is refused before the parser
    // builds a document from it. Both kinds of exception become ValueError, the type that parse()
    // throws for bad content.
    core::json_limits::check_depth(text.view(), file.string());
    document = nlohmann::json::parse(text.view());
  } catch (const core::json_limits::TooDeep& e) {
    throw ValueError(std::string("Invalid pricing snapshot ") + e.what());
  } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond any double (1e400)
    throw ValueError("Invalid pricing snapshot " + file.string() + ": not valid JSON: " +
                     core::json_error_text(e, text.view()));
  }
  return parse(document, file.string());
}

// Gives a loader without a snapshot an object with empty trees, so the lookups need no null check.
std::shared_ptr<const SnapshotData> empty_data() {
  static const auto empty = std::make_shared<const SnapshotData>();
  return empty;
}

}  // namespace

SnapshotLoader::SnapshotLoader() {
  auto& c = configured();
  // The lock covers only the copy of the pointer; the data behind it does not change once
  // published.
  std::lock_guard lock(c.mutex);
  data_ = c.data ? c.data : empty_data();
}

SnapshotLoader::SnapshotLoader(const std::filesystem::path& file) : data_(read_file(file)) {}

SnapshotLoader::SnapshotLoader(std::shared_ptr<const SnapshotData> data) : data_(std::move(data)) {}

SnapshotLoader SnapshotLoader::from_json(const nlohmann::json& document, const std::string& source) {
  return SnapshotLoader(parse(document, source));
}

std::optional<double> SnapshotLoader::get_price(std::string_view kind, std::string_view region,
                                                std::optional<std::string_view> variant) const {
  return lookup(data_->prices, kind, region, variant.value_or(kDefaultVariant));
}

std::vector<std::string> SnapshotLoader::variants(std::string_view kind, std::string_view region) const {
  std::vector<std::string> names;
  auto i = data_->prices.find(kind);
  if (i == data_->prices.end()) return names;
  auto j = i->second.find(region);
  if (j == i->second.end()) return names;
  for (const auto& [variant, price] : j->second) {
    // _default marks a price given without a variant, so it is not reported as a variant name.
    if (variant != kDefaultVariant) names.push_back(variant);
  }
  return names;
}

std::optional<double> SnapshotLoader::get_bedrock_pt_price(std::string_view model_id,
                                                           std::string_view commitment_duration,
                                                           std::string_view region) const {
  // The tree is keyed by region first, unlike the argument order here; all three are string_views,
  // so the compiler would not notice a swap.
  return lookup(data_->bedrock, region, model_id, commitment_duration);
}

std::optional<long long> SnapshotLoader::bedrock_snapshot_age_days() const {
  return bedrock_snapshot_age_days(core::datetime::now_utc());
}

std::optional<long long> SnapshotLoader::bedrock_snapshot_age_days(core::datetime::TimePoint now) const {
  if (!data_->bedrock_as_of) return std::nullopt;
  return core::datetime::days_between(now, *data_->bedrock_as_of);
}

const std::string& SnapshotLoader::source() const { return data_->source; }

void set_snapshot_path(const std::optional<std::filesystem::path>& file) {
  // Reading happens before the lock: a bad file throws with the earlier configuration still in
  // place, and other threads do not wait on file access.
  std::shared_ptr<const SnapshotData> data = file ? read_file(*file) : nullptr;
  auto& c = configured();
  std::lock_guard lock(c.mutex);
  c.data = std::move(data);
}

SnapshotSlot::SnapshotSlot(Factory factory) : factory_(std::move(factory)) {}

std::shared_ptr<const SnapshotLoader> SnapshotSlot::get() {
  // call_once leaves the flag unset when the callable throws, so a failed creation is retried.
  std::call_once(once_, [this] { loader_ = factory_ ? factory_() : std::make_shared<const SnapshotLoader>(); });
  // Reading loader_ without a lock works because call_once makes its write visible to each caller
  // that returns from it, and nothing writes it afterwards.
  return loader_;
}

}  // namespace tarnveldo::pricing
