#pragma once
// Opening a target with the desktop's default handler.
#include <string>

#include "base/result.hpp"

namespace tavrine {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands one target to the default handler without a shell and without waiting.
  virtual Result<void> open(const std::string& target) = 0;
};

}  // namespace tavrine
