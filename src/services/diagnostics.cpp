/*
 * Runs diagnostic API tests and single named calls against a terminal or server from the gateway
 * configuration. OpenDevice and OpenServer look up the record afresh and build an adapter. The
 * test suites run a fixed sequence of steps through StepRecorder, which times each step and marks
 * the report failed on any FAILED step. The function runners try the calls both variants share
 * before their own, and otherwise return an error listing the supported names.
 * DiagnosticsServiceImpl forwards to these functions, turning function results into Outcomes.
 */
#include "services/diagnostics.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "hardware/device/device_adapter.h"
#include "hardware/server/server_adapter.h"
#include "services/server_devices.h"

namespace norvane {

namespace diagnostics {

// Accepts integers and finite floats, truncating floats toward zero: 3.9 gives 3 and -2.7 gives
// -2. A missing key, any other type, NaN, infinity or a value outside int64 gives nullopt.
std::optional<int64_t> WholeNumberParam(const FunctionParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const Json& v = it->second;
  // Unsigned values are left to the next branch, where anything above INT64_MAX is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Shows only the byte length, so a 32-byte token becomes "[hidden, 32 characters]"; an empty token
// stays empty.
std::string MaskToken(const std::string& token) {
  if (token.empty()) return "";
  return fmt::format("[hidden, {} characters]", token.size());
}

}  // namespace diagnostics

namespace {

using Clock = std::chrono::steady_clock;

// Uses the monotonic clock, so latencies stay correct if the wall clock is adjusted.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const char* kSuccess = "SUCCESS";
const char* kFailed = "FAILED";
const char* kWarning = "WARNING";

// The steps both test suites share; `Report` is the device or the server variant.
template <class Report>
class StepRecorder {
 public:
  // Holds a reference, so the report must outlive the recorder; both suites create the two side by
  // side.
  explicit StepRecorder(Report& report) : report_(report) {}

  // Times `call`, which returns (status, message).
  template <class Call>
  bool Run(const std::string& name, Call&& call) {
    auto start = Clock::now();
    auto [status, message] = call();
    int64_t ms = MsSince(start);
    report_.Steps.push_back(APITestStep{name, status, std::move(message), ms});
    // Only FAILED clears Success. A WARNING step is recorded but leaves the report successful, and
    // the return value lets a caller stop after a failed step.
    if (std::string_view(status) == kFailed) report_.Success = false;
    return std::string_view(status) != kFailed;
  }

 private:
  Report& report_;
};

using StepOutcome = std::pair<const char*, std::string>;

StepOutcome Ok(std::string message) { return {kSuccess, std::move(message)}; }

// The caller picks the status for a failed call, FAILED or WARNING. The success message is built
// before the check, from whatever raw text and value the call returned.
template <class T>
StepOutcome OnError(const Outcome<T>& r, const char* status, std::string success_message) {
  if (!r.ok()) return {status, r.error->message()};
  return Ok(std::move(success_message));
}

struct TestPerson {
  const char* id;
  const char* last_name;
  const char* updated_first_name;
  const char* bulk_1;
  const char* bulk_2;
};

// The device and server suites use different fixed IDs, so the two never share a test person.
constexpr TestPerson kDevicePerson{"TEST_PER_9999", "TestUser", "NorvaneUpdated", "TEST_PER_BULK_01",
                                   "TEST_PER_BULK_02"};
constexpr TestPerson kServerPerson{"TEST_SRV_PER_9999", "ServerTest", "NorvaneServerUpdated", "TEST_SRV_BULK_01",
                                   "TEST_SRV_BULK_02"};

// The person steps, run through a terminal or a server adapter alike.
template <class Adapter, class Report>
void RunPersonSteps(Adapter& adapter, StepRecorder<Report>& steps, const TestPerson& tp, const char* holder) {
  // Each step runs whatever happened before, since Run's result is ignored here; an update is
  // tried even if the create failed.
  Person person;
  person.ID = tp.id;
  person.FirstName = "Norvane";
  person.LastName = tp.last_name;

  steps.Run("CreatePerson", [&] {
    auto r = adapter.CreatePerson(person);
    // A failed create, update or delete is FAILED; the reads and the bulk delete only warn.
    return OnError(r, kFailed, "Mock person created: " + r.raw);
  });
  steps.Run("GetPersonByID", [&] {
    auto r = adapter.GetPersonByID(person.ID);
    return OnError(r, kWarning, "Person verified: " + r.raw);
  });
  steps.Run("UpdatePerson", [&] {
    Person updated = person;
    updated.FirstName = tp.updated_first_name;
    auto r = adapter.UpdatePerson(updated);
    return OnError(r, kFailed, "Person updated: " + r.raw);
  });
  steps.Run("DeletePerson", [&] {
    auto r = adapter.DeletePerson(person.ID);
    return OnError(r, kFailed, "Mock person deleted: " + r.raw);
  });
  steps.Run("GetPersonList", [&] {
    // Reads the first ten persons from offset zero.
    auto r = adapter.GetPersonList(10, 0);
    return OnError(r, kWarning,
                   fmt::format("Fetched {} persons (Total on {}: {}): {}", r.value.persons.size(), holder,
                               r.value.total, r.raw));
  });
  steps.Run("BulkDeletePerson", [&] {
    // These steps never create the two bulk IDs. The count shown is the size of the list the call
    // returns.
    auto r = adapter.BulkDeletePerson({tp.bulk_1, tp.bulk_2});
    return OnError(r, kWarning, fmt::format("Bulk delete completed (Failed: {}): {}", r.value.size(), r.raw));
  });
}

// An empty session string still counts as success: the adapter connected without handing out a
// token.
StepOutcome LoginStep(const Result<std::string>& session) {
  if (!session) return {kFailed, session.error().message()};
  return Ok(session->empty() ? "Connection validated" : "Session authenticated");
}

// A logout failure only warns, so it cannot turn a passed test into a failed one.
StepOutcome LogoutStep(const Result<void>& r) {
  if (!r) return {kWarning, r.error().message()};
  return Ok("Session closed");
}

// Records handed back to the local API never carry credentials.
AccessControlDevice WithoutCredentials(AccessControlDevice d) {
  // The record is taken by value, so only the copy handed back loses its credentials.
  d.Password.clear();
  d.Token.clear();
  d.AccessToken.clear();
  d.APIToken.clear();
  return d;
}
AccessControlServer WithoutCredentials(AccessControlServer s) {
  s.Password.clear();
  s.APIToken.clear();
  s.AccessToken.clear();
  return s;
}
template <class T>
Json OptionalRecord(const std::optional<T>& v) {
  // An absent record becomes JSON null rather than an empty object.
  return v ? ToAny(WithoutCredentials(*v)) : Json(nullptr);
}
Json OptionalPerson(const std::optional<Person>& p) { return p ? ToAny(*p) : Json(nullptr); }

// A value of any type other than string counts as absent: the result is "" and found is set to
// false.
std::string StringParam(const FunctionParams& params, const std::string& key, bool* found = nullptr) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) {
    if (found) *found = false;
    return "";
  }
  if (found) *found = true;
  return it->second.get<std::string>();
}

// Records the latency and raw answer of a call, and its failure; true when it succeeded.
template <class T>
bool RecordCall(FunctionExecuteResult& out, Clock::time_point start, const Outcome<T>& r) {
  // Success is only ever cleared here, never set, so on success it keeps the value StartResult
  // gave it.
  out.LatencyMs = MsSince(start);
  out.RawResponse = r.raw;
  if (r.ok()) return true;
  out.Success = false;
  out.ErrorMessage = r.error->message();
  return false;
}

// Functions the terminal and the server variants share; `false` when `name` is not one.
template <class Adapter>
bool RunCommonFunction(Adapter& adapter, const std::string& name, const FunctionParams& params,
                       FunctionExecuteResult& out, const char* login_text) {
  // Functions in this set return true once handled, even when the call failed; the failure travels
  // in out.
  auto fail = [&](const std::string& message) {
    out.Success = false;
    out.ErrorMessage = message;
  };
  auto start = Clock::now();
  // Names are compared in lower case; both callers lowercase the function name first.
  if (name == "login") {
    auto session = adapter.Login();
    out.LatencyMs = MsSince(start);
    if (!session) {
      fail(session.error().message());
      out.RawResponse = session.error().message();
      return true;
    }
    // The token itself is never returned: the raw text and the parsed data carry only the masked
    // form.
    std::string shown = diagnostics::MaskToken(*session);
    out.RawResponse = fmt::format("{}{}", login_text, shown);
    out.ParsedData = Json{{"token", shown}};
    return true;
  }
  if (name == "logout") {
    auto r = adapter.Logout();
    out.LatencyMs = MsSince(start);
    if (!r) {
      fail(r.error().message());
      out.RawResponse = r.error().message();
      return true;
    }
    out.RawResponse = "Logout successful. Session cleared.";
    return true;
  }
  if (name == "healthcheck") {
    // Any status other than ONLINE marks the result failed with the health message.
    HealthStatus h = adapter.HealthCheck(Duration(2500ms));
    out.LatencyMs = MsSince(start);
    out.RawResponse = fmt::format("Status: {}\nMessage: {}", h.status, h.message);
    out.ParsedData = Json{{"status", h.status}, {"message", h.message}};
    if (h.status != "ONLINE") fail(h.message);
    return true;
  }
  if (name == "getpersonbyid") {
    std::string id = StringParam(params, "personId");
    // A missing, non-string or empty personId falls back to a fixed test ID.
    if (id.empty()) id = "TEST_PER_001";
    auto r = adapter.GetPersonByID(id);
    if (RecordCall(out, start, r)) out.ParsedData = OptionalPerson(r.value);
    return true;
  }
  if (name == "getpersonlist") {
    auto limit = diagnostics::WholeNumberParam(params, "limit");
    auto offset = diagnostics::WholeNumberParam(params, "offset");
    // Missing, non-numeric or out-of-range values take defaults: a limit of 0 or -5 becomes 10, an
    // offset of -1 becomes 0, and a limit of 2.9 becomes 2.
    int64_t l = limit && *limit > 0 ? *limit : 10;
    int64_t o = offset && *offset >= 0 ? *offset : 0;
    auto r = adapter.GetPersonList(l, o);
    out.LatencyMs = MsSince(start);
    out.RawResponse = r.raw;
    if (!r.ok()) {
      // The failure message still includes the total, taken from whatever value the adapter filled
      // in.
      fail(fmt::format("{} (Total: {})", r.error->message(), r.value.total));
      return true;
    }
    out.ParsedData = ToAny(r.value.persons);
    out.ItemCount = static_cast<int64_t>(r.value.persons.size());
    return true;
  }
  // An unknown name is left to the variant-specific functions.
  return false;
}

// A configured terminal or server with an adapter to it.
struct DeviceTarget {
  // Held by shared pointer because NewDeviceAdapter takes the device that way.
  std::shared_ptr<AccessControlDevice> device;
  std::unique_ptr<DeviceAdapter> adapter;
};
struct ServerTarget {
  AccessControlServer server;
  std::unique_ptr<ServerAdapter> adapter;
};

// Reads the configuration on every call. A missing configuration, an unknown ID and an adapter
// failure each give their own error message.
Result<DeviceTarget> OpenDevice(const std::string& device_id) {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  const AccessControlDevice* found = FindDevice(*cfg, device_id);
  if (!found) return Fail(Errorf("device ID {} not found in gateway config", device_id));
  auto device = std::make_shared<AccessControlDevice>(*found);
  auto adapter = NewDeviceAdapter(device);
  if (!adapter) return Fail(Wrap("failed to create device adapter", adapter.error()));
  return DeviceTarget{std::move(device), std::move(*adapter)};
}

Result<ServerTarget> OpenServer(const std::string& server_id) {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  const AccessControlServer* found = FindServer(*cfg, server_id);
  if (!found) return Fail(Errorf("server ID {} not found in gateway config", server_id));
  AccessControlServer server = *found;
  auto adapter = BuildServerAdapter(server);
  if (!adapter) return Fail(Wrap("failed to create server adapter", adapter.error()));
  return ServerTarget{std::move(server), std::move(*adapter)};
}

// Starts as successful; each failing path later sets Success to false.
FunctionExecuteResult StartResult(const std::string& id, const char* type, const std::string& name,
                                  const std::string& model, const std::string& function) {
  FunctionExecuteResult r;
  r.TargetID = id;
  r.TargetType = type;
  r.Name = name;
  r.Model = model;
  r.Function = function;
  r.Success = true;
  return r;
}

}  // namespace

Result<APITestReport> RunDeviceAPITest(const std::string& device_id) {
  auto target = OpenDevice(device_id);
  if (!target) return Fail(target.error());
  const auto& device = target->device;
  DeviceAdapter& a = *target->adapter;

  APITestReport report{device->ID, device->Model, true, {}};
  StepRecorder steps(report);
  // A failed login ends the suite early. The report is still returned as a value with Success
  // false, not as an error.
  if (!steps.Run("Login / Connect", [&] { return LoginStep(a.Login()); })) return report;
  RunPersonSteps(a, steps, kDevicePerson, "device");
  steps.Run("SetCallback", [&] {
    // Registers the callback with default-constructed data.
    auto r = a.SetCallback(SetCallbackData{});
    return OnError(r, kWarning, "Callback configured: " + r.raw);
  });
  steps.Run("Logout", [&] { return LogoutStep(a.Logout()); });
  Logf("[DIAGNOSTICS] Device {} test finished: success {}, {} steps", device->ID, report.Success,
       report.Steps.size());
  return report;
}

Result<ServerAPITestReport> RunServerAPITest(const std::string& server_id) {
  auto target = OpenServer(server_id);
  if (!target) return Fail(target.error());
  const AccessControlServer& server = target->server;
  ServerAdapter& a = *target->adapter;

  ServerAPITestReport report{server.ID, server.Model, true, {}};
  StepRecorder steps(report);
  if (!steps.Run("Login / Connect", [&] { return LoginStep(a.Login()); })) return report;

  std::vector<AccessControlDevice> discovered;
  steps.Run("GetDevices", [&]() -> StepOutcome {
    auto r = a.GetDevices();
    if (!r.ok()) return {kWarning, r.error->message()};
    // The devices are copied out so they can be merged into configuration after the step is
    // recorded.
    discovered = r.value;
    size_t n = r.value.size();
    if (r.raw.empty()) return Ok(fmt::format("Discovered {} devices/channels on server", n));
    // Raw text longer than 100 characters is cut to its first 100 and marked with "...".
    if (r.raw.size() <= 100) return Ok(fmt::format("Discovered {} devices/channels: {}", n, r.raw));
    return Ok(fmt::format("Discovered {} devices/channels: {}...", n, r.raw.substr(0, 100)));
  });
  if (!discovered.empty()) {
    // Discovered devices are written to config.json even during a test. A failed save is only
    // logged and does not become a step.
    if (auto merged = mergeServerDevicesToConfig(server.ID, discovered); !merged)
      Logf("[ServerService] Warning: Failed to save merged devices to config.json during test: {}",
           merged.error().message());
  }
  RunPersonSteps(a, steps, kServerPerson, "server");
  steps.Run("Logout", [&] { return LogoutStep(a.Logout()); });
  Logf("[DIAGNOSTICS] Server {} test finished: success {}, {} steps", server.ID, report.Success,
       report.Steps.size());
  return report;
}

Result<FunctionExecuteResult> RunDeviceFunction(const std::string& device_id, const std::string& function,
                                                const FunctionParams& params) {
  auto target = OpenDevice(device_id);
  if (!target) return Fail(target.error());
  const auto& device = target->device;
  DeviceAdapter& a = *target->adapter;

  FunctionExecuteResult out = StartResult(device->ID, "device", device->Name, device->Model, function);
  // Names match case-insensitively, so "GetDeviceInfo" and "getdeviceinfo" reach the same branch.
  const std::string name = ToLower(function);
  if (RunCommonFunction(a, name, params, out, "Authentication successful. Token: ")) return out;

  auto start = Clock::now();
  if (name == "getdeviceinfo") {
    auto r = a.GetDeviceInfo();
    if (RecordCall(out, start, r)) out.ParsedData = OptionalRecord(r.value);
    return out;
  }
  if (name == "syncntp") {
    bool found_key = false;
    std::string ntp;
    // The first of these keys holding a string wins, in this order. With none, ntp stays empty and
    // is still passed to SyncNTP.
    for (const char* key : {"ntpServer", "ntp_server", "serverAddress"}) {
      ntp = StringParam(params, key, &found_key);
      if (found_key) break;
    }
    // SyncNTP is attempted even if this login fails; logout is sent only when the login succeeded.
    auto session = a.Login();
    auto r = a.SyncNTP(ntp);
    RecordCall(out, start, r);
    if (session) (void)a.Logout();
    // ParsedData is filled in on failure too, so the caller always sees which address was used.
    out.ParsedData = Json{{"ntpServer", ntp}, {"response", r.raw}};
    return out;
  }
  // An unknown function yields a Result error, not a FunctionExecuteResult with Success false.
  return Fail(Errorf(
      "unsupported device function: {} (supported: GetDeviceInfo, Login, GetPersonList, GetPersonByID, HealthCheck, "
      "Logout, SyncNTP)",
      function));
}

Result<FunctionExecuteResult> RunServerFunction(const std::string& server_id, const std::string& function,
                                                const FunctionParams& params) {
  auto target = OpenServer(server_id);
  if (!target) return Fail(target.error());
  const AccessControlServer& server = target->server;
  ServerAdapter& a = *target->adapter;

  FunctionExecuteResult out = StartResult(server.ID, "server", server.Name, server.Model, function);
  const std::string name = ToLower(function);
  if (RunCommonFunction(a, name, params, out, "Authentication successful. Session / Token: ")) return out;

  auto start = Clock::now();
  if (name == "getdevices") {
    auto r = a.GetDevices();
    if (!RecordCall(out, start, r)) return out;
    std::vector<AccessControlDevice> shown;
    // Credentials are stripped only from the copies shown to the caller; the merge below gets the
    // full records.
    for (const auto& d : r.value) shown.push_back(WithoutCredentials(d));
    out.ParsedData = ToAny(shown);
    out.ItemCount = static_cast<int64_t>(r.value.size());
    // The merge result is ignored, so a failed save does not fail the function.
    if (!r.value.empty()) (void)mergeServerDevicesToConfig(server.ID, r.value);
    return out;
  }
  if (name == "setcallback") {
    // Registration goes through RegisterServerCallback by server ID, not through the adapter
    // opened above.
    auto r = RegisterServerCallback(server.ID);
    if (!RecordCall(out, start, r)) return out;
    out.ParsedData = Json{{"message", "Server callback configured successfully"}, {"response", r.raw}};
    return out;
  }
  if (name == "getserverinfo") {
    auto r = a.GetServerInfo();
    if (RecordCall(out, start, r)) out.ParsedData = OptionalRecord(r.value);
    return out;
  }
  return Fail(Errorf(
      "unsupported server function: {} (supported: GetDevices, SetCallback, Login, GetServerInfo, GetPersonList, "
      "GetPersonByID, HealthCheck, Logout)",
      function));
}

namespace {
// Carries a Result error over as an Outcome failure, and a value as an Outcome success.
Outcome<FunctionExecuteResult> AsOutcome(Result<FunctionExecuteResult> r) {
  if (!r) return Outcome<FunctionExecuteResult>::Failure(r.error());
  return Outcome<FunctionExecuteResult>::Success(std::move(*r));
}
}  // namespace

// The test calls return their reports unchanged; only the execute calls are converted to Outcomes.
Result<APITestReport> DiagnosticsServiceImpl::TestDeviceAPI(const std::string& device_id) {
  return RunDeviceAPITest(device_id);
}
Result<ServerAPITestReport> DiagnosticsServiceImpl::TestServerAPI(const std::string& server_id) {
  return RunServerAPITest(server_id);
}
Outcome<FunctionExecuteResult> DiagnosticsServiceImpl::ExecuteDeviceFunction(const std::string& device_id,
                                                                             const std::string& function,
                                                                             const std::map<std::string, Json>& params) {
  return AsOutcome(RunDeviceFunction(device_id, function, params));
}
Outcome<FunctionExecuteResult> DiagnosticsServiceImpl::ExecuteServerFunction(const std::string& server_id,
                                                                             const std::string& function,
                                                                             const std::map<std::string, Json>& params) {
  return AsOutcome(RunServerFunction(server_id, function, params));
}

}  // namespace norvane
