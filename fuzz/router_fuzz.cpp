// The MQTT router's decode-and-dispatch path on arbitrary topics and payloads, with every
// handler wired to recording fake services. Besides crashes, it checks that one message
// never leads to more than one service call.
//
// Input: the first byte picks a command topic (every table entry, with and without a
// resource identifier, the discovery topic); the rest is the payload. A first byte of 0xFF
// instead takes the text up to the first newline as the whole topic.
//
//   scripts/fuzz.sh router_fuzz 1000000 -close_fd_mask=3
// (-close_fd_mask=3 silences the router's log lines; sanitizer reports still show.)
// fuzz-libraries: norvane_core
// The router and handlers only call the service interfaces, so their sources are compiled
// in here and the sanitizer build needs no library above core.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "../src/commands/command_envelope.cpp"
#include "../src/commands/command_handlers.cpp"
#include "../src/commands/mqtt_router.cpp"
#include "../tests/support/fake_services.h"

namespace {

using namespace norvane;
using namespace norvane::testing;

constexpr const char* kGatewayId = "gw";

const std::vector<std::string>& Topics() {
  static const std::vector<std::string> topics = [] {
    std::vector<std::string> t;
    for (const char* suffix :
         {"people/update", "people/remove", "people/sync", "people/stop-sync", "people/stop-sync/d1", "devices/sync",
          "devices/status", "devices/info", "devices/get-info/d1", "devices/device-info", "devices/set-callback",
          "server/sync", "servers/status", "servers/info", "server/get-info/s1", "servers/server-info",
          "server/sync-device", "servers/sync-devices/s1", "servers/scan-devices", "server/set-callback",
          "servers/set-callback/s1", "system/pair", "gateway/pairing", "system/unpair", "gateway/unpairing",
          "system/sync", "gateway/update", "system/restart", "gateway/reboot", "image/check-face",
          "image/check-quality", "devices/unknown"})
      t.push_back(std::string(kGatewayId) + "/" + suffix);
    t.push_back("integration-gateway/discover/0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10");
    t.push_back("integration-gateway/discover");
    return t;
  }();
  return topics;
}

struct World {
  std::shared_ptr<FakePersonService> persons = std::make_shared<FakePersonService>();
  std::shared_ptr<FakeAccessControlDeviceService> devices = std::make_shared<FakeAccessControlDeviceService>();
  std::shared_ptr<FakeAccessControlServerService> servers = std::make_shared<FakeAccessControlServerService>();
  std::shared_ptr<FakeIntegrationGatewayService> gateway = std::make_shared<FakeIntegrationGatewayService>();
  std::shared_ptr<FakeImageProcessingService> images = std::make_shared<FakeImageProcessingService>();
  // An unpaired gateway "gw", as config.json would give it (no file read per message).
  MQTTRouter router{[] {
    AppConfig config;
    config.GatewayID = kGatewayId;
    return Result<AppConfig>(config);
  }};

  World() {
    router.SetPersonHandler(std::make_shared<PersonHandler>(persons));
    router.SetAccessControlDeviceHandler(std::make_shared<AccessControlDeviceHandler>(devices));
    router.SetAccessControlServerHandler(std::make_shared<AccessControlServerHandler>(servers));
    router.SetIntegrationGatewayHandler(std::make_shared<IntegrationGatewayHandler>(gateway));
    router.SetImageProcessingHandler(std::make_shared<ImageProcessingHandler>(images));
  }
  std::vector<CallRecorder*> Recorders() { return {persons.get(), devices.get(), servers.get(), gateway.get(), images.get()}; }
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string topic;
  if (data[0] == 0xFF) {
    size_t nl = in.find('\n');
    topic = std::string(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  } else {
    topic = Topics()[data[0] % Topics().size()];
  }

  world->router.CallbackMessage(nullptr, {topic, std::string(in)});

  size_t calls = 0;
  for (CallRecorder* r : world->Recorders()) {
    calls += r->Calls().size();
    r->Clear();
  }
  if (calls > 1) {
    std::fprintf(stderr, "one message led to %zu service calls (topic %s)\n", calls, topic.c_str());
    std::abort();
  }
  return 0;
}
