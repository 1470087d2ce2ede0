/*
 * Looks up a creator by name and runs it, turning an unknown name into an error value.
 */
#include "tunnel/plugin/plugin.h"

namespace ph::plugin {

void Registry::Register(std::string name, CreatorFn creator) {
  creators_[std::move(name)] = std::move(creator);
}

Result<std::shared_ptr<Plugin>> Registry::Create(const std::string& name,
                                                 const Params& params) const {
  auto it = creators_.find(name);
  if (it == creators_.end()) return NotRegisteredError(name);
  // The creator's own failure, such as a missing parameter, passes through unchanged.
  return it->second(params);
}

Error NotRegisteredError(const std::string& name) {
  return Error("plugin [" + name + "] is not registered");
}

}  // namespace ph::plugin
