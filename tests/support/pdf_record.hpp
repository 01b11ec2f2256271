#pragma once
// Picks operations of one kind out of a recorded PDF page, for tests that check geometry.

#include <vector>

#include "tarnveldo/output/pdf/document.hpp"

namespace tarnveldo::testing {

// The page's texts, in the order they were drawn.
std::vector<output::pdf::Text> texts(const output::pdf::PageRecord& page);

// The page's filled rectangles, in the order they were drawn.
std::vector<output::pdf::FilledRect> rects(const output::pdf::PageRecord& page);

}  // namespace tarnveldo::testing
