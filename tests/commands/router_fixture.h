/*
 * Builds an MQTTRouter with all five handlers attached, each holding a shared pointer to a
 * recording fake service, so a test can feed topics to the router and then read back which service
 * operations were called. The config directory member is declared first, so it exists before the
 * fakes and the router are built. The constructor wires handlers only after every member is
 * initialised. Send passes a null client straight to the router callback, and Command prefixes the
 * gateway identifier. Calls gathers recordings from the fakes in a fixed order: persons, devices,
 * servers, gateway, images.
 */
#pragma once
// A router wired to real handlers over recording fake services, in a working directory
// with config.json.

#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "commands/mqtt_router.h"
#include "support/fake_services.h"

namespace norvane::testing {

class RouterFixture {
 public:
  // The tenant is written to config.json along with kGateway; the tests pass an empty tenant to
  // get an unpaired gateway.
  explicit RouterFixture(const std::string& tenant = kTenant) : config(tenant, kGateway) { WireAll(); }

  void WireAll() {
    router.SetPersonHandler(std::make_shared<PersonHandler>(persons));
    router.SetAccessControlDeviceHandler(std::make_shared<AccessControlDeviceHandler>(devices));
    router.SetAccessControlServerHandler(std::make_shared<AccessControlServerHandler>(servers));
    router.SetIntegrationGatewayHandler(std::make_shared<IntegrationGatewayHandler>(gateway));
    router.SetImageProcessingHandler(std::make_shared<ImageProcessingHandler>(images));
  }

  void Send(const std::string& topic, const std::string& payload = "") {
    // The client argument is null; the router is driven only by topic and payload.
    router.CallbackMessage(nullptr, {topic, payload});
  }
  // A command below the gateway's own identifier.
  void Command(const std::string& suffix, const std::string& payload = "") {
    Send(std::string(kGateway) + "/" + suffix, payload);
  }

  // Every recorded service call, across the five fakes.
  std::vector<RecordedCall> Calls() const {
    std::vector<RecordedCall> all;
    // Order of the result follows this list, so calls from different fakes are grouped by fake,
    // not by time.
    for (const CallRecorder* r : std::initializer_list<const CallRecorder*>{persons.get(), devices.get(), servers.get(),
                                                                             gateway.get(), images.get()}) {
      auto calls = r->Calls();
      all.insert(all.end(), calls.begin(), calls.end());
    }
    return all;
  }
  // Resets every fake so the next Calls() reflects only what followed.
  void ClearCalls() {
    for (CallRecorder* r : std::initializer_list<CallRecorder*>{persons.get(), devices.get(), servers.get(),
                                                                 gateway.get(), images.get()})
      r->Clear();
  }

  ConfigDir config;
  std::shared_ptr<FakePersonService> persons = std::make_shared<FakePersonService>();
  std::shared_ptr<FakeAccessControlDeviceService> devices = std::make_shared<FakeAccessControlDeviceService>();
  std::shared_ptr<FakeAccessControlServerService> servers = std::make_shared<FakeAccessControlServerService>();
  std::shared_ptr<FakeIntegrationGatewayService> gateway = std::make_shared<FakeIntegrationGatewayService>();
  std::shared_ptr<FakeImageProcessingService> images = std::make_shared<FakeImageProcessingService>();
  MQTTRouter router;
};

}  // namespace norvane::testing
