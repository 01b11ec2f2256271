#pragma once
// Text from outside (resource, tag and account names, error texts) that tries to act on the
// user's terminal, with what it must show as once inserted into a console line or a log line.

#include <string>
#include <vector>

namespace tarnveldo::testing {

struct HostileText {
  std::string name;
  std::string text;   // as received
  std::string shown;  // as it must show: controls escaped, markup literal, other Unicode kept
  bool valid_utf8 = true;  // false: not even well-formed UTF-8 (a JSON reply cannot carry it)
};

// ESC sequences, CR, BS, DEL, C1 controls, bidirectional controls, invalid UTF-8, markup
// brackets, and ordinary non-ASCII text that must stay as it is.
const std::vector<HostileText>& hostile_texts();

}  // namespace tarnveldo::testing
