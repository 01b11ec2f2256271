#include "tarnveldo/core/scan_reader.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

#include "tarnveldo/core/errors.hpp"
#include "tarnveldo/core/json_limits.hpp"

namespace tarnveldo::core {

namespace {

// Passes the text of another stream buffer on in large pieces, each first measured by the
// nesting gauge, so that a document too deep is refused before the parser reaches it.
class GaugedBuffer : public std::streambuf {
 public:
  GaugedBuffer(std::streambuf* source, const std::string& name) : source_(source), gauge_(name) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::streamsize got = source_->sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (got <= 0) return traits_type::eof();
    gauge_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  std::streambuf* source_;
  json_limits::DepthGauge gauge_;
  std::vector<char> buffer_ = std::vector<char>(kPiece);
};

// Builds the document as the parser reports it, except the items of the top-level "findings"
// list: each is made into a finding as soon as it is complete and then dropped.
class ScanBuilder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(OrderedJson::binary(std::move(v))); }

  bool start_object(std::size_t) {
    open_.push_back(place(OrderedJson::object()));
    return true;
  }
  bool key(string_t& k) {
    // A repeated key replaces the earlier value, as the library's own parser does.
    OrderedJson& object = *open_.back();
    member_ = &object[k];
    if (open_.size() == 1) {
      findings_key_ = k == "findings";
      if (findings_key_) restart_findings();
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    const bool is_findings = findings_key_ && open_.size() == 1;
    open_.push_back(place(OrderedJson::array()));
    if (is_findings) {
      findings_list_ = open_.back();
      reserve_findings();
    }
    return true;
  }
  bool end_array() {
    if (open_.back() == findings_list_) findings_list_ = nullptr;
    return close();
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

  OrderedJson document;
  // What became of the "findings" items (the last "findings" key's, when it is repeated).
  std::vector<Finding> findings;
  std::exception_ptr not_an_object;  // the first item that is not an object
  std::exception_ptr unreadable;     // the first object that is not a finding

 private:
  // Puts a new value where the parser is: the document itself, the next item of the open
  // list, or the member whose key was just read.
  OrderedJson* place(OrderedJson v) {
    if (open_.empty()) {
      document = std::move(v);
      return &document;
    }
    OrderedJson& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool value(OrderedJson v) {
    const bool item = findings_list_ != nullptr && open_.back() == findings_list_;
    place(std::move(v));
    if (item) take_item();
    return true;
  }

  bool close() {
    open_.pop_back();
    if (findings_list_ != nullptr && !open_.empty() && open_.back() == findings_list_) take_item();
    return true;
  }

  // The last item of the findings list is complete: read it and drop it.
  void take_item() {
    auto& items = findings_list_->get_ref<OrderedJson::array_t&>();
    const OrderedJson item = std::move(items.back());
    items.pop_back();
    const std::size_t index = next_index_++;
    if (!item.is_object()) {
      if (!not_an_object) {
        try {
          ScanEnvelope::finding_from_dict(index, item);
        } catch (...) {
          not_an_object = std::current_exception();
        }
      }
      return;
    }
    if (unreadable || not_an_object) return;
    try {
      findings.push_back(ScanEnvelope::finding_from_dict(index, item));
    } catch (const Error&) {
      unreadable = std::current_exception();
    }
  }

  // A saved scan gives its finding count before its findings: room for them at once, rather
  // than moving every finding each time the list grows (up to a limit, whatever the count says).
  void reserve_findings() {
    constexpr std::size_t kMostReserved = 1'000'000;
    const auto count = document.find("finding_count");
    if (count == document.end() || !count->is_number_unsigned()) return;
    findings.reserve(std::min<std::size_t>(count->get<std::size_t>(), kMostReserved));
  }

  void restart_findings() {
    findings.clear();
    not_an_object = nullptr;
    unreadable = nullptr;
    next_index_ = 0;
  }

  std::vector<OrderedJson*> open_;
  OrderedJson* member_ = nullptr;
  bool findings_key_ = false;  // the key just read at the top level is "findings"
  OrderedJson* findings_list_ = nullptr;
  std::size_t next_index_ = 0;
};

}  // namespace

ScanEnvelope read_saved_scan(std::istream& in, const std::string& source) {
  GaugedBuffer buffer(in.rdbuf(), source);
  std::istream text(&buffer);
  ScanBuilder builder;
  OrderedJson::sax_parse(text, &builder);
  // The other keys first, then the findings list, in the order from_dict checks them: the
  // document's "findings" now holds an empty list where the items were.
  ScanEnvelope envelope = ScanEnvelope::from_dict(builder.document);
  if (builder.not_an_object) std::rethrow_exception(builder.not_an_object);
  if (builder.unreadable) std::rethrow_exception(builder.unreadable);
  envelope.findings = std::move(builder.findings);
  return envelope;
}

}  // namespace tarnveldo::core
