#include "core/router.hpp"

namespace tavrine {

std::span<const CommandRow> update_commands() { return {}; }

}  // namespace tavrine
