// A built-in design for demos and load tests: a page of flat areas, cards, text-like strokes and a
// photo-like area whose content changes a little with every step.
#pragma once

#include <cstdint>
#include <vector>

namespace ovelis::tools {

// RGBA pixels of the design at `step`; each step changes a counter and a progress bar, which
// touches a few tiles only.
std::vector<std::uint8_t> GenerateDesign(int width, int height, int step, int variant = 0);

}  // namespace ovelis::tools
