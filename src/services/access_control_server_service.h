#pragma once
// Face-recognition server management: the server list from the core, status checks,
// server information, importing a server's devices, callback registration and the
// server diagnostics of the local API.

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "hardware/device_helpers.h"
#include "hardware/outcome.h"

namespace norvane {

// The server variant of APITestReport: the same fields, the first one keyed "serverId".
struct ServerAPITestReport {
  std::string ServerID;
  std::string Model;
  bool Success = false;
  std::vector<APITestStep> Steps;
  static auto JsonFields() {
    using T = ServerAPITestReport;
    return std::make_tuple(Key("serverId", &T::ServerID), Key("model", &T::Model), Key("success", &T::Success),
                           Key("steps", &T::Steps));
  }
};

class AccessControlServerService {
 public:
  virtual ~AccessControlServerService() = default;

  virtual Result<void> SyncAccessControlServers(const std::string& response_topic, const std::string& transaction_id,
                                                const AccessControlServersData& data) = 0;
  virtual Result<void> SyncServersFromCloud(std::stop_token ctx) = 0;
  virtual void CheckAccessControlServerStatus(const std::string& response_topic,
                                              const std::string& transaction_id) = 0;
  virtual Result<AccessControlServer> GetServerInfo(const std::string& response_topic,
                                                    const std::string& transaction_id,
                                                    const std::string& server_id) = 0;
  virtual Result<void> SyncDevicesFromServer(std::stop_token ctx, const std::string& response_topic,
                                             const std::string& transaction_id, const std::string& server_id) = 0;
  // raw: the server's answer, also on failure.
  virtual RawOutcome SetServerCallback(std::stop_token ctx, const std::string& server_id) = 0;
  virtual Result<void> SetAllServersCallback() = 0;

  virtual Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) = 0;
  // value: the result record, also when an error is set (may be empty then).
  virtual Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id,
                                                               const std::string& function,
                                                               const std::map<std::string, Json>& params) = 0;
};

}  // namespace norvane
