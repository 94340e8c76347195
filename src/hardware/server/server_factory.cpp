/*
 * Picks the protocol adapter for a server by its model name and builds it, either from explicit
 * connection values or from a stored server record whose address and credentials are worked out
 * first. The record form calls the value form, so both share one model table and fail with the
 * same error.
 */
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

Result<std::unique_ptr<ServerAdapter>> NewServerAdapter(const std::string& model, const std::string& host_address,
                                                        const std::string& username, const std::string& password,
                                                        const std::string& server_id) {
  // Not trimmed on purpose: a model with stray blanks is a configuration error to surface.
  const std::string key = ToUpper(model);
  if (key == "B3" || key == "B3R" || key == "MEGBOX" || key == "MEGBOX_B3R" || key == "MEGVII_B3R") {
    return NewB3RAdapter(host_address, username, password, server_id);
  }
  if (key == "HONGTU" || key == "HONGTU_SERVER") {
    return NewHongTuAdapter(host_address, username, password, server_id);
  }
  return Fail(Errorf("unsupported server model: {}", model));
}

Result<std::unique_ptr<ServerAdapter>> NewServerAdapter(const AccessControlServer& server) {
  std::string host = ResolveDeviceHostAddress(server.Protocol, server.IPAddress, server.Port, server.Model);
  // An empty user name falls back to the API token, which then reaches the adapter in the username
  // slot.
  const std::string& user = server.Username.empty() ? server.APIToken : server.Username;
  auto adapter = NewServerAdapter(server.Model, host, user, server.Password, server.ID);
  if (!adapter) return adapter;
  // A successful result can still hold a null pointer; this turns that into an error so callers
  // can dereference the adapter.
  if (!*adapter) return Fail("no adapter available for this server");
  return adapter;
}

}  // namespace norvane
