#pragma once
// Auto-shutdown state kept across samples. It has no lock: it is used only under the
// application's state lock. Until auto-shutdown lands it only holds its banner.

#include <string>

namespace vorda::shutdown {

struct Evaluator {
  std::string Banner = "Standing by.";
};

}  // namespace vorda::shutdown
