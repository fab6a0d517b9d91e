// Compact and Engine.maybe_compact.
#include "module/bindings.hpp"
#include "module/convert.hpp"

namespace quorvel {

void bind_compact(CompactClass&, EngineClass&) {}

}  // namespace quorvel
