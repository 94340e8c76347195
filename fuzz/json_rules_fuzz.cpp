// Every shared record decoded from arbitrary text, then written again. A record that decodes
// must survive a second trip unchanged: what the gateway writes (config.json, messages) it
// must be able to read back.
// fuzz-libraries: norvane_core
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/records.h"

namespace {

using namespace norvane;

// Decodes the parsed JSON as T, writes it, reads the written text back and writes it once more.
// Any failure aborts, so libFuzzer reports that input as a crash.
template <class T>
void RoundTrip(const Json& parsed, const char* name) {
  auto first = FromJson<T>(parsed);
  // Input that does not fit T is normal and ends the check.
  if (!first) return;
  std::string written = Marshal(*first);
  auto again = Unmarshal<T>(written);
  if (!again) {
    std::fprintf(stderr, "%s: written text does not decode: %s\n%s\n", name, again.error().message().c_str(),
                 written.c_str());
    std::abort();
  }
  // The check compares the two written texts, not the written text with the input: writing may
  // normalise the input, so only written, read and written again has to give the same text.
  std::string rewritten = Marshal(*again);
  if (rewritten != written) {
    std::fprintf(stderr, "%s: second trip differs\n%s\n%s\n", name, written.c_str(), rewritten.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not JSON ends the run; otherwise the same parsed value is tried against every
  // record type below.
  if (!parsed) return 0;
  const Json& j = *parsed;
// #T passes the type name as a string for the messages, for example "AppConfig".
#define NORVANE_RECORD(T) RoundTrip<T>(j, #T)
  NORVANE_RECORD(AppConfig);
  NORVANE_RECORD(AccessControlDevice);
  NORVANE_RECORD(AccessControlServer);
  NORVANE_RECORD(Person);
  NORVANE_RECORD(MQTTPayload);
  NORVANE_RECORD(GetPeopleQueryParams);
  NORVANE_RECORD(CoreAPIDevicesResponse);
  NORVANE_RECORD(CoreAPIServersResponse);
  NORVANE_RECORD(CoreAPIPeopleResponse);
  NORVANE_RECORD(ActivateGatewayResponse);
  NORVANE_RECORD(ActivateGatewayRequest);
  NORVANE_RECORD(IntegrationGatewayData);
  NORVANE_RECORD(IntegrationGatewayStatus);
  NORVANE_RECORD(GatewaySyncData);
  NORVANE_RECORD(KeepAliveSchema);
  NORVANE_RECORD(HeartbeatRequest);
  NORVANE_RECORD(DeviceStatusResult);
  NORVANE_RECORD(PersonAndDeviceIDs);
  NORVANE_RECORD(ProcessResultData);
  NORVANE_RECORD(AccessControlDevicesData);
  NORVANE_RECORD(AccessControlServersData);
  NORVANE_RECORD(SetCallbackData);
  NORVANE_RECORD(SyncServerDevicesTriggerData);
  NORVANE_RECORD(CheckFaceImageQualifyData);
  NORVANE_RECORD(FunctionExecuteRequest);
  NORVANE_RECORD(FunctionExecuteResult);
  NORVANE_RECORD(SyncDeviceNTPRequest);
  NORVANE_RECORD(SyncAllNTPReport);
  NORVANE_RECORD(AccessEventSchema);
  NORVANE_RECORD(LicensePlateRecognitionEventSchema);
  using SyncStateFile = std::map<std::string, std::vector<std::string>>;
  // The alias is needed because the comma inside the map's template arguments would split a macro
  // argument in two.
  NORVANE_RECORD(SyncStateFile);
#undef NORVANE_RECORD
  return 0;
}
