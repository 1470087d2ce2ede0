#pragma once

// Plugins serve a proxy's work connections instead of a local dial: the registry maps plugin
// names to constructors and is filled once at start (RegisterBuiltinPlugins) before any proxy
// runs; afterwards it is only read. A process makes one registry in main and hands it to the
// tunnel client, which uses it for every proxy; tests make their own.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/result.h"
#include "net/stream.h"

namespace ph::plugin {

using Params = std::map<std::string, std::string>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Releases everything the plugin holds (listeners, servers); called when its proxy closes.
  virtual boost::asio::awaitable<Status> Close() = 0;
  // Serves one work connection. `stream` is the work connection after the proxy's bandwidth
  // limit, decryption and decompression; `raw` is the underlying work connection (addresses,
  // closing); `extra` is the PROXY protocol header to send first, empty when none. Owns both
  // streams and leaves both closed.
  virtual boost::asio::awaitable<void> Handle(std::shared_ptr<net::Stream> stream,
                                              std::shared_ptr<net::Stream> raw,
                                              std::string extra) = 0;
  virtual std::string Name() const = 0;
};

using CreatorFn = std::function<Result<std::shared_ptr<Plugin>>(const Params& params)>;

class Registry {
 public:
  // Stores `creator` under `name` (replacing an earlier one). Start-up only.
  void Register(std::string name, CreatorFn creator);
  // The plugin made by the constructor registered under exactly `name`, or
  // "plugin [<name>] is not registered".
  Result<std::shared_ptr<Plugin>> Create(const std::string& name, const Params& params) const;
  bool Has(const std::string& name) const { return creators_.count(name) > 0; }

 private:
  std::map<std::string, CreatorFn> creators_;
};

// The error of a plugin name no registry holds: "plugin [<name>] is not registered".
Error NotRegisteredError(const std::string& name);

// Registers the tunnel client's own plugins ("unix_domain_socket", "socks5").
void RegisterBuiltinPlugins(Registry& registry);

}  // namespace ph::plugin
