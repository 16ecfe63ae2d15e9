#include "core/router.hpp"

namespace tavrine {

std::span<const CommandRow> pipeline_commands() { return {}; }

}  // namespace tavrine
