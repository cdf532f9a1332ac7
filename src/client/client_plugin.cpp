/*
 * Holds the process-wide hook slots: the setters share one helper, which takes a plugin only into
 * an empty slot, so the first one set stays.
 */
#include "client/client_plugin.hpp"

namespace burrow::client {

const Error ErrPluginOccupied = Error::New("the plugin is occupied by another plugin");

namespace {

template <class P>
Error fill(std::shared_ptr<P>& slot, std::shared_ptr<P> p) {
  if (slot) return ErrPluginOccupied;
  slot = std::move(p);
  return {};
}

}  // namespace

Error Plugins::SetOptionPlugin(std::shared_ptr<client::OptionPlugin> p) {
  return fill(OptionPlugin, std::move(p));
}
Error Plugins::SetRequestPlugin(std::shared_ptr<client::RequestPlugin> p) {
  return fill(RequestPlugin, std::move(p));
}
Error Plugins::SetVersionPlugin(std::shared_ptr<client::VersionPlugin> p) {
  return fill(VersionPlugin, std::move(p));
}

// Built on the first call, so it does not hang on the initialisation order of other files'
// statics.
Plugins& clientPlugin() {
  static Plugins plugins;
  return plugins;
}

}  // namespace burrow::client
