#pragma once
// The management API behind the installer's page: device and server tests, functions,
// person wipes, clocks, callbacks and information; pulls of the device and server lists;
// the configuration page, its updates and pairing; the docs page. Each endpoint is a thin
// adapter over one service call: it validates, picks the status and words the answer.
// Device and server records never leave here with their passwords or tokens.

#include <memory>
#include <mutex>
#include <string>

#include "core/worker_pool.h"
#include "services/access_control_device_service.h"
#include "services/access_control_server_service.h"
#include "services/integration_gateway_service.h"
#include "services/person_service.h"
#include "web/http_types.h"
#include "web/route_table.h"

namespace norvane::web {

class DeviceHandler {
 public:
  // `doc_data`: the docs page's JSON as served (empty: not available).
  DeviceHandler(std::shared_ptr<AccessControlDeviceService> devices,
                std::shared_ptr<AccessControlServerService> servers,
                std::shared_ptr<IntegrationGatewayService> gateway, std::string doc_data);
  ~DeviceHandler();

  // Devices.
  WebResponse TestDeviceAPI(const WebRequest& r) const;
  WebResponse ExecuteDeviceFunction(const WebRequest& r) const;
  WebResponse ClearDevicePersons(const WebRequest& r) const;
  WebResponse SyncDeviceNTP(const WebRequest& r) const;
  WebResponse SyncAllDevicesNTP(const WebRequest& r) const;
  WebResponse SetCallbackTrigger(const WebRequest& r) const;
  WebResponse GetDeviceInfo(const WebRequest& r) const;
  // Servers.
  WebResponse TestServerAPI(const WebRequest& r) const;
  WebResponse ExecuteServerFunction(const WebRequest& r) const;
  WebResponse SetServerCallbackTrigger(const WebRequest& r) const;
  WebResponse GetServerInfo(const WebRequest& r) const;
  // Lists from the core, run inside the request.
  WebResponse SyncDevicesTrigger(const WebRequest& r) const;
  WebResponse SyncServersTrigger(const WebRequest& r) const;
  // Configuration, pairing and pages.
  WebResponse UpdateConfig(const WebRequest& r) const;
  WebResponse ActivateGateway(const WebRequest& r);
  WebResponse ServeConfigPage(const WebRequest& r) const;
  WebResponse ServeDocsPage(const WebRequest& r) const;
  WebResponse ServeDocsDataJSON(const WebRequest& r) const;
  WebResponse ServeStatic(const WebRequest& r) const;

  // The page data of config.html (also when config.json cannot be read).
  static Json ConfigPageData();

 private:
  WebResponse SyncAllNTP(const std::string& ntp_server) const;

  std::shared_ptr<AccessControlDeviceService> devices_;
  std::shared_ptr<AccessControlServerService> servers_;
  std::shared_ptr<IntegrationGatewayService> gateway_;
  std::string doc_data_;
  // The device pull after pairing outlives its request.
  std::unique_ptr<WorkerPool> background_;
};

class SyncHandler {
 public:
  explicit SyncHandler(std::shared_ptr<PersonService> people);
  ~SyncHandler();
  // Answers at once; the service serialises full syncs, so repeated clicks never run two.
  // A request while a manual sync is running joins it: no further sync is queued, and the
  // answer carries the running sync's transaction.
  WebResponse SyncPeopleTrigger(const WebRequest& r);
  WebResponse StopSyncTrigger(const WebRequest& r) const;

 private:
  std::shared_ptr<PersonService> people_;
  std::unique_ptr<WorkerPool> background_;
  std::shared_ptr<std::mutex> running_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> running_tx_ = std::make_shared<std::string>();  // empty: none running
};

// Fills the management, configuration, page and sync slots of `routes`.
void AddManagementRoutes(RouteHandlers& routes, std::shared_ptr<DeviceHandler> device,
                         std::shared_ptr<SyncHandler> sync);
// Same, building both handlers from the services (docs data from the embedded file).
void AddManagementRoutes(RouteHandlers& routes, std::shared_ptr<AccessControlDeviceService> devices,
                         std::shared_ptr<AccessControlServerService> servers,
                         std::shared_ptr<IntegrationGatewayService> gateway, std::shared_ptr<PersonService> people);

// A device or server record as the local API shows it: no password or token fields.
OrderedJson PublicRecord(const AccessControlDevice& d);
OrderedJson PublicRecord(const AccessControlServer& s);

// "manual-sync-" / "stop-sync-" plus the first eight hex digits of a fresh UUID.
std::string NewSyncTransactionId(std::string_view prefix);

}  // namespace norvane::web
