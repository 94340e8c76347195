/*
 * Routes each incoming MQTT message by its topic to one operation of one of five handler objects.
 * CallbackMessage drops retained messages and passes the rest to RouteHandler. RouteHandler strips
 * one leading slash, reads the configuration afresh and splits the topic into segments. Discovery
 * under "integration-gateway" goes straight to the gateway handler; every other topic must start
 * with "default" or the configured gateway ID and must pass the tenant check before dispatchAction
 * runs. dispatchAction finds the row of CommandTable for the domain and action, takes a snapshot
 * of the handlers under mu_, and calls the row's member pointer on the matching handler.
 */
#include "commands/mqtt_router.h"

#include <type_traits>
#include <variant>
#include <vector>

#include "commands/command_envelope.h"
#include "core/log.h"
#include "core/text.h"

namespace norvane {

namespace {

// A pointer to a member function of handler class H with the common operation signature.
// AnyOperation holds one such pointer for any of the five handler classes, so a single table can
// mix them and std::visit later recovers H.
template <class H>
using Operation = void (H::*)(const MqttClientPtr&, const std::string&, const MQTTPayload&);
using AnyOperation = std::variant<Operation<PersonHandler>, Operation<AccessControlDeviceHandler>,
                                  Operation<AccessControlServerHandler>, Operation<IntegrationGatewayHandler>,
                                  Operation<ImageProcessingHandler>>;

// One row of the command table: every domain spelling with every action spelling leads to
// the same operation.
struct Command {
  // Accepted spellings of the topic's domain segment; a row matches when the domain is in this
  // list and the action is in actions.
  std::vector<std::string_view> domains;
  std::vector<std::string_view> actions;
  const char* name;  // for the unset-handler warning
  // The alternative stored here fixes which handler slot is called, through HandlerOf.
  AnyOperation operation;
};

// Built once on first use as a function-local static. No domain and action pair appears in two
// rows, so the order of rows does not change which row FindCommand finds.
const std::vector<Command>& CommandTable() {
  using P = PersonHandler;
  using D = AccessControlDeviceHandler;
  using S = AccessControlServerHandler;
  using G = IntegrationGatewayHandler;
  using I = ImageProcessingHandler;
  // The string_view entries refer to string literals, which live as long as the program, so the
  // views never dangle.
  static const std::vector<Command> table{
      {{"people"}, {"update"}, "UpdatePeopleToDevices", &P::UpdatePeopleToDevices},
      {{"people"}, {"remove"}, "DeletePeopleFromDevices", &P::DeletePeopleFromDevices},
      {{"people"}, {"sync"}, "SyncPeopleFromCloud", &P::SyncPeopleFromCloud},
      {{"people"}, {"stop-sync"}, "StopSync", &P::StopSync},
      {{"devices"}, {"sync"}, "SyncAccessControlDevices", &D::SyncAccessControlDevices},
      {{"devices"}, {"status"}, "CheckAccessControlDeviceStatus", &D::CheckAccessControlDeviceStatus},
      {{"devices"}, {"info", "get-info", "device-info"}, "GetDeviceInfo", &D::GetDeviceInfo},
      {{"devices"}, {"set-callback"}, "SetCallback", &D::SetCallback},
      {{"server", "servers"}, {"sync"}, "SyncAccessControlServers", &S::SyncAccessControlServers},
      {{"server", "servers"}, {"status"}, "CheckAccessControlServerStatus", &S::CheckAccessControlServerStatus},
      {{"server", "servers"}, {"info", "get-info", "server-info"}, "GetServerInfo", &S::GetServerInfo},
      {{"server", "servers"}, {"sync-device", "sync-devices", "scan-devices"}, "SyncDevicesFromServer",
       &S::SyncDevicesFromServer},
      {{"server", "servers"}, {"set-callback"}, "SetServerCallback", &S::SetServerCallback},
      {{"system", "gateway"}, {"pair", "pairing"}, "HandlePairing", &G::HandlePairing},
      {{"system", "gateway"}, {"unpair", "unpairing"}, "HandleUnpairing", &G::HandleUnpairing},
      {{"system", "gateway"}, {"sync"}, "HandleSync", &G::HandleSync},
      {{"system", "gateway"}, {"update"}, "HandleUpdate", &G::HandleUpdate},
      {{"system", "gateway"}, {"restart", "reboot"}, "HandleRestart", &G::HandleRestart},
      {{"image"}, {"check-face", "check-quality"}, "CheckFaceImageQualify", &I::CheckFaceImageQualify},
  };
  return table;
}

// Chooses the Handlers slot at compile time from H; the last branch covers ImageProcessingHandler.
// It returns a reference into h, so h must outlive every use of the result.
template <class H>
const std::shared_ptr<H>& HandlerOf(const MQTTRouter::Handlers& h) {
  if constexpr (std::is_same_v<H, PersonHandler>) return h.person;
  else if constexpr (std::is_same_v<H, AccessControlDeviceHandler>) return h.device;
  else if constexpr (std::is_same_v<H, AccessControlServerHandler>) return h.server;
  else if constexpr (std::is_same_v<H, IntegrationGatewayHandler>) return h.gateway;
  else return h.image;
}

// Exact, case-sensitive comparison against each entry in turn.
bool OneOf(const std::vector<std::string_view>& words, std::string_view word) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

// Returns a pointer into the static table, which stays valid for the life of the program, or
// nullptr. Example: domain "servers" with action "scan-devices" matches the SyncDevicesFromServer
// row.
const Command* FindCommand(std::string_view domain, std::string_view action) {
  for (const auto& c : CommandTable())
    if (OneOf(c.domains, domain) && OneOf(c.actions, action)) return &c;
  return nullptr;
}

// Uses the same spellings as the HandlePairing row. If the row gains a spelling that is not added
// here, an unpaired gateway refuses that spelling.
bool IsPairing(std::string_view domain, std::string_view action) {
  return (domain == "system" || domain == "gateway") && (action == "pair" || action == "pairing");
}

}  // namespace

std::optional<std::string> TenantRefusal(std::string_view gateway_tenant, std::string_view domain,
                                         std::string_view action, const MQTTPayload& envelope) {
  if (gateway_tenant.empty()) {
    if (IsPairing(domain, action)) return std::nullopt;
    return std::string("the gateway is not paired; only discovery and pairing are taken");
  }
  // A paired gateway accepts an envelope that names no tenant at all.
  if (!envelope.TenantID) return std::nullopt;
  // UUIDs are compared as bytes, so an upper-case or braced tenant in the configuration still
  // matches the canonical form. If the stored tenant does not parse, own is empty and every
  // envelope that names a tenant is refused.
  auto own = Uuid::Parse(gateway_tenant);
  if (own && *own == *envelope.TenantID) return std::nullopt;
  return fmt::format("it names tenant {}, not the gateway's tenant {}", envelope.TenantID->ToString(), gateway_tenant);
}

namespace {

void LogUnsetHandler(const char* operation, std::string_view topic_part) {
  Logf("Warning: Handler for {} is not set yet; message on {} dropped", operation, topic_part);
}

// Handlers may be set while messages are routed.
template <class H>
void SetUnderLock(std::mutex& mu, std::shared_ptr<H>& slot, std::shared_ptr<H> handler) {
  // Dropping the old shared_ptr under the lock destroys the old handler only if no snapshot still
  // holds it. A message that is being dispatched keeps its own copy.
  std::lock_guard lock(mu);
  slot = std::move(handler);
}

}  // namespace

void MQTTRouter::SetPersonHandler(std::shared_ptr<PersonHandler> handler) {
  SetUnderLock(mu_, handlers_.person, std::move(handler));
}
void MQTTRouter::SetImageProcessingHandler(std::shared_ptr<ImageProcessingHandler> handler) {
  SetUnderLock(mu_, handlers_.image, std::move(handler));
}
void MQTTRouter::SetIntegrationGatewayHandler(std::shared_ptr<IntegrationGatewayHandler> handler) {
  SetUnderLock(mu_, handlers_.gateway, std::move(handler));
}
void MQTTRouter::SetAccessControlDeviceHandler(std::shared_ptr<AccessControlDeviceHandler> handler) {
  SetUnderLock(mu_, handlers_.device, std::move(handler));
}
void MQTTRouter::SetAccessControlServerHandler(std::shared_ptr<AccessControlServerHandler> handler) {
  SetUnderLock(mu_, handlers_.server, std::move(handler));
}

// Copies all five shared_ptrs under mu_, so handlers run without the lock held. A handler set
// after the copy is not seen by that message.
MQTTRouter::Handlers MQTTRouter::Snapshot() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

MessageCallback MQTTRouter::Callback() {
  // Captures the raw this pointer; nothing here keeps the router alive.
  return [this](const MqttClientPtr& client, const MqttMessage& message) { CallbackMessage(client, message); };
}

void MQTTRouter::CallbackMessage(const MqttClientPtr& client, const MqttMessage& message) {
  // A broker hands retained messages out again at every (re)connection, so a retained
  // restart or unpair would run forever; commands count only as they are sent.
  if (message.retained) {
    Logf("[HANDLER] Retained message on topic {} not run (commands are never taken from the broker's store)",
         message.topic);
    return;
  }
  Logf("[HANDLER] Message received on topic: {}", message.topic);
  RouteHandler(client, message.topic, message.payload);
}

// Only one leading slash is stripped: "/gw/people/sync" becomes "gw/people/sync".
void MQTTRouter::RouteHandler(const MqttClientPtr& client, std::string_view topic_in, std::string_view payload) {
  std::string topic(topic_in.starts_with('/') ? topic_in.substr(1) : topic_in);

  // Reading the configuration per message means a newly saved gateway or tenant ID applies from
  // the next message. If the read fails, the message is dropped.
  auto cfg = read_config_();
  if (!cfg) {
    Logf("Error: Could not read the configuration to route topic {}: {}", topic, cfg.error());
    return;
  }
  const std::string& gateway_id = cfg->GatewayID;

  std::vector<std::string> segments = Split(topic, '/');
  if (segments.size() < 2) {
    Logf("Error: Invalid topic format: {}", topic);
    return;
  }

  // Checked before the gateway-ID prefix because discovery has to work before the gateway knows
  // its ID and tenant.
  if (segments[0] == "integration-gateway") {
    // Discovery is answered only while unpaired; everything else below it is dropped quietly.
    if (!cfg->TenantID.empty() || segments[1] != "discover") return;
    auto gateway = Snapshot().gateway;
    if (!gateway) {
      LogUnsetHandler("HandleDiscoverSignal", topic);
      return;
    }
    // The optional third segment is passed on, and an empty string is passed when it is absent.
    gateway->HandleDiscoverSignal(client, segments.size() > 2 ? segments[2] : std::string());
    return;
  }

  // "default" is accepted whatever ID is configured; any other prefix must equal the configured
  // ID.
  const bool is_default = segments[0] == "default";
  if (!is_default && segments[0] != gateway_id) {
    Logf("Warning: Unknown resource/gateway ID prefix: {} in topic {}", segments[0], topic);
    return;
  }
  // Reached only when the first segment is itself empty and so equals an empty configured ID.
  if (!is_default && gateway_id.empty()) {
    Logf("Error: Gateway ID is empty. Cannot route topic: {}", topic);
    return;
  }
  // Example: "gw1/people/sync/42" gives domain "people", action "sync" and resource "42". Segments
  // after the fourth are ignored.
  if (segments.size() < 3) {
    Logf("Warning: Topic does not follow 3-part format: {}", topic);
    return;
  }

  DecodedEnvelope decoded = DecodeCommandEnvelope(payload);
  // A decoding failure is only logged; routing continues with decoded.envelope as
  // DecodeCommandEnvelope left it.
  if (decoded.error) Logf("Notice: Could not unmarshal MQTTPayload for topic {}: {}", topic, *decoded.error);

  // Runs after decoding because the check reads the envelope's TenantID.
  if (auto refusal = TenantRefusal(cfg->TenantID, segments[1], segments[2], decoded.envelope)) {
    Logf("Warning: Command on topic {} refused: {}", topic, *refusal);
    return;
  }

  dispatchAction(client, segments[1], segments[2], segments.size() > 3 ? segments[3] : std::string(),
                 decoded.envelope);
}

void MQTTRouter::dispatchAction(const MqttClientPtr& client, const std::string& domain, const std::string& action,
                                const std::string& resource_id, const MQTTPayload& envelope) {
  const Command* command = FindCommand(domain, action);
  if (command == nullptr) {
    Logf("Warning: Unknown MQTT action: domain='{}', action='{}'", domain, action);
    return;
  }
  // Taken after the lookup and kept for the whole call, so the reference HandlerOf returns stays
  // valid while the operation runs.
  Handlers h = Snapshot();
  std::visit(
      [&]<class H>(Operation<H> op) {
        // H is deduced from the variant's alternative, so the member pointer and the handler
        // always have the same class.
        const auto& handler = HandlerOf<H>(h);
        if (!handler) {
          LogUnsetHandler(command->name, domain + "/" + action);
          return;
        }
        ((*handler).*op)(client, resource_id, envelope);
      },
      command->operation);
}

}  // namespace norvane
