#pragma once
// Installer diagnostics of one configured terminal or face-recognition server: a scripted
// run of the whole person life cycle with a throw-away test person, step by step with each
// call's latency, and the execution of one adapter function by name. Both talk to the
// hardware directly on the caller's thread: no task queue, no reachability probe first. A
// device managed by a server is tested through its own direct adapter.
//
// Hardware failures are data (FAILED/WARNING steps, success false); an error comes back only
// when nothing can be run: config.json unreadable, unknown id, no adapter for the model, or
// an unsupported function name.
//
// Session tokens are credentials: a login's token is shown masked and nothing here logs raw
// device answers.

#include <map>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "hardware/device_helpers.h"
#include "services/access_control_server_service.h"
#include "services/diagnostics_service.h"

namespace norvane {

using FunctionParams = std::map<std::string, Json>;

Result<APITestReport> RunDeviceAPITest(const std::string& device_id);
Result<ServerAPITestReport> RunServerAPITest(const std::string& server_id);

// Function names are matched in any letter case.
Result<FunctionExecuteResult> RunDeviceFunction(const std::string& device_id, const std::string& function,
                                                const FunctionParams& params = {});
Result<FunctionExecuteResult> RunServerFunction(const std::string& server_id, const std::string& function,
                                                const FunctionParams& params = {});

class DiagnosticsServiceImpl : public DiagnosticsService {
 public:
  Result<APITestReport> TestDeviceAPI(const std::string& device_id) override;
  Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) override;
  Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override;
  Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override;
};

namespace diagnostics {
// A numeric parameter cut to a whole number; absent when missing, not a number, not finite
// or outside the 64-bit range.
std::optional<int64_t> WholeNumberParam(const FunctionParams& params, const std::string& key);
// How a session token is shown: its length, never its text.
std::string MaskToken(const std::string& token);
}  // namespace diagnostics

}  // namespace norvane
