#include "support/pdf_record.hpp"

#include <variant>

namespace tarnveldo::testing {

namespace {

template <class Operation>
std::vector<Operation> operations_of(const output::pdf::PageRecord& page) {
  std::vector<Operation> out;
  for (const auto& o : page.operations) {
    if (const auto* op = std::get_if<Operation>(&o)) out.push_back(*op);
  }
  return out;
}

}  // namespace

std::vector<output::pdf::Text> texts(const output::pdf::PageRecord& page) {
  return operations_of<output::pdf::Text>(page);
}

std::vector<output::pdf::FilledRect> rects(const output::pdf::PageRecord& page) {
  return operations_of<output::pdf::FilledRect>(page);
}

}  // namespace tarnveldo::testing
