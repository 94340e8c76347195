#pragma once
// Scripted API tests and single adapter functions run against one configured device or
// server, directly on the caller's thread (no queue, no reachability pre-check). The
// device and server services hand their diagnostics operations to this service.

#include <map>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "hardware/device_helpers.h"
#include "hardware/outcome.h"
#include "services/access_control_server_service.h"

namespace norvane {

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;

  // The error is set only when no report can be made (configuration, unknown id, adapter).
  virtual Result<APITestReport> TestDeviceAPI(const std::string& device_id) = 0;
  virtual Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) = 0;
  // value: the result record, also when an error is set (may be empty then).
  virtual Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id,
                                                               const std::string& function,
                                                               const std::map<std::string, Json>& params) = 0;
  virtual Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id,
                                                               const std::string& function,
                                                               const std::map<std::string, Json>& params) = 0;
};

}  // namespace norvane
