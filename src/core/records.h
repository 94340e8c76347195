/*
 * Declares the plain records that move between the gateway, the core API and MQTT, each a struct
 * whose numbers and flags start at zero or false. Every record has a static JsonFields() returning
 * a tuple that pairs each JSON key with a pointer to a member, built with the Key and Omit helpers
 * of core/json.h. That tuple is the only place a JSON name is tied to a member, so renaming a key
 * or adding a member means editing that entry. Records nest: AppConfig and the core API replies
 * hold vectors of servers, devices and people, and the event schemas embed person and device
 * blocks. Only AccessControlDevice has behaviour, its token lookup in records.cpp.
 */
#pragma once
// The plain records that cross module boundaries, with their JSON keys in written order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace norvane {

// A device as kept in the gateway configuration and sent by the core API; its credential may sit
// in any of three token members, and GetToken returns the first non-empty one.
struct AccessControlDevice {
  std::string ID, Name, Type, Brand, Series, Model, IPAddress;
  // Zero-initialised, so a device built in code without a port carries 0; nothing here checks the
  // range.
  int64_t Port = 0;
  std::string Protocol, Username, Password, Token, AccessToken, APIToken, SerialNumber, MACAddress,
      FirmwareVersion, Status;
  int64_t ChannelNo = 0;
  std::string RTSPURL;
  // Optional, unlike the other text members, so "no server link" stays distinct from an empty
  // server id.
  std::optional<std::string> AccessControlServerID;

  // Token, else AccessToken, else APIToken.
  std::string GetToken() const;

  // All 21 members have an entry; only model and ipAddress use Key and every other entry uses
  // Omit. Tuple order sets the order of keys in written JSON.
  static auto JsonFields() {
    using T = AccessControlDevice;
    // The alias T keeps each member pointer short; a member added to the struct without an entry
    // here has no JSON key.
    return std::make_tuple(Omit("id", &T::ID), Omit("name", &T::Name), Omit("type", &T::Type),
                           Omit("brand", &T::Brand), Omit("series", &T::Series), Key("model", &T::Model),
                           Key("ipAddress", &T::IPAddress), Omit("port", &T::Port), Omit("protocol", &T::Protocol),
                           Omit("username", &T::Username), Omit("password", &T::Password), Omit("token", &T::Token),
                           Omit("accessToken", &T::AccessToken), Omit("apiToken", &T::APIToken),
                           Omit("serialNumber", &T::SerialNumber), Omit("macAddress", &T::MACAddress),
                           Omit("firmwareVersion", &T::FirmwareVersion), Omit("status", &T::Status),
                           Omit("channelNo", &T::ChannelNo), Omit("rtspUrl", &T::RTSPURL),
                           Omit("accessControlServerId", &T::AccessControlServerID));
  }
};

// GetToken of a possibly missing record: empty text when absent.
std::string GetToken(const AccessControlDevice* device);

// A server that devices can point to through AccessControlDeviceServerID-style links; unlike a
// device it has an Information text and no plain Token member.
struct AccessControlServer {
  std::string ID, Name, Brand, Series, Model, IPAddress;
  int64_t Port = 0;
  std::string Protocol, Username, Password, APIToken, AccessToken, SerialNumber, MACAddress, Status, Information;

  static auto JsonFields() {
    using T = AccessControlServer;
    // id, name, model and ipAddress use Key; the other twelve entries use Omit.
    return std::make_tuple(Key("id", &T::ID), Key("name", &T::Name), Omit("brand", &T::Brand),
                           Omit("series", &T::Series), Key("model", &T::Model), Key("ipAddress", &T::IPAddress),
                           Omit("port", &T::Port), Omit("protocol", &T::Protocol), Omit("username", &T::Username),
                           Omit("password", &T::Password), Omit("apiToken", &T::APIToken),
                           Omit("accessToken", &T::AccessToken), Omit("serialNumber", &T::SerialNumber),
                           Omit("macAddress", &T::MACAddress), Omit("status", &T::Status),
                           Omit("information", &T::Information));
  }
};

// The gateway's configuration as one record; its keys are upper case with underscores, unlike the
// camel-case keys of the API records.
struct AppConfig {
  std::string IPAddress, GatewayName, GatewayID, TenantID;
  std::vector<AccessControlServer> Servers;
  std::vector<AccessControlDevice> Devices;

  static auto JsonFields() {
    using T = AppConfig;
    // DEVICES uses Key while SERVERS uses Omit; both are plain vectors, so in memory an empty list
    // and a missing one look the same, unlike GatewaySyncData.
    return std::make_tuple(Key("IP_ADDRESS", &T::IPAddress), Key("GATEWAY_NAME", &T::GatewayName),
                           Key("GATEWAY_ID", &T::GatewayID), Key("TENANT_ID", &T::TenantID),
                           Omit("SERVERS", &T::Servers), Key("DEVICES", &T::Devices));
  }
};

// A person with card numbers, an access window and the ids of devices they may use.
struct Person {
  std::string ID, FullName, FirstName, MiddleName, LastName, PersonType, PersonCode, PersonCategory;
  std::vector<std::string> AccessCardNumbers;
  // ActiveAt and ExpireAt bound the person's access window as Time values.
  Time ActiveAt, ExpireAt;
  std::string Status, FaceImagePath, Group;
  std::vector<std::string> AccessibleDeviceIDs;

  // Every entry uses Key except accessibleDeviceIds, the only one under Omit.
  static auto JsonFields() {
    using T = Person;
    return std::make_tuple(Key("id", &T::ID), Key("fullName", &T::FullName), Key("firstName", &T::FirstName),
                           Key("middleName", &T::MiddleName), Key("lastName", &T::LastName),
                           Key("personType", &T::PersonType), Key("personCode", &T::PersonCode),
                           Key("personCategory", &T::PersonCategory), Key("accessCardNumbers", &T::AccessCardNumbers),
                           Key("activeAt", &T::ActiveAt), Key("expireAt", &T::ExpireAt), Key("status", &T::Status),
                           Key("faceImagePath", &T::FaceImagePath), Key("group", &T::Group),
                           Omit("accessibleDeviceIds", &T::AccessibleDeviceIDs));
  }
};

// The envelope of an MQTT message: ids, a reply topic, an outcome and a free-form Data body.
struct MQTTPayload {
  // Optional Uuid values keep "not sent" apart from any id that was sent.
  std::optional<Uuid> TransactionID, TenantID, GatewayID;
  std::optional<std::string> ResponseTopic;
  // Three states: absent, true or false.
  std::optional<bool> Success;
  std::string Message;
  Json Data;  // any; null when absent

  static auto JsonFields() {
    using T = MQTTPayload;
    // All seven entries use Omit.
    return std::make_tuple(Omit("transactionId", &T::TransactionID), Omit("tenantId", &T::TenantID),
                           Omit("gatewayId", &T::GatewayID), Omit("responseTopic", &T::ResponseTopic),
                           Omit("success", &T::Success), Omit("message", &T::Message), Omit("data", &T::Data));
  }
};

// Paging and filters for a people query; every member is zero, empty or false by default.
struct GetPeopleQueryParams {
  int64_t Page = 0, Limit = 0;
  std::string PersonName, PersonCode, PersonType, PersonCategoryID, Status, Company, Department, MobileNumber,
      CardNumber, AccessControlRuleID, Include;
  bool All = false;

  // Every entry uses Omit, including the numbers and the All flag.
  static auto JsonFields() {
    using T = GetPeopleQueryParams;
    return std::make_tuple(Omit("page", &T::Page), Omit("limit", &T::Limit), Omit("personName", &T::PersonName),
                           Omit("personCode", &T::PersonCode), Omit("personType", &T::PersonType),
                           Omit("personCategoryId", &T::PersonCategoryID), Omit("status", &T::Status),
                           Omit("company", &T::Company), Omit("department", &T::Department),
                           Omit("mobileNumber", &T::MobileNumber), Omit("cardNumber", &T::CardNumber),
                           Omit("accessControlRuleId", &T::AccessControlRuleID), Omit("include", &T::Include),
                           Omit("all", &T::All));
  }
};

// Reply to a device list request: success flag, message and the devices, all three under Key.
struct CoreAPIDevicesResponse {
  bool Success = false;
  std::string Message;
  std::vector<AccessControlDevice> Data;
  static auto JsonFields() {
    using T = CoreAPIDevicesResponse;
    return std::make_tuple(Key("success", &T::Success), Key("message", &T::Message), Key("data", &T::Data));
  }
};

// Same shape as CoreAPIDevicesResponse with servers in Data.
struct CoreAPIServersResponse {
  bool Success = false;
  std::string Message;
  std::vector<AccessControlServer> Data;
  static auto JsonFields() {
    using T = CoreAPIServersResponse;
    return std::make_tuple(Key("success", &T::Success), Key("message", &T::Message), Key("data", &T::Data));
  }
};

// Paging figures that come with a people list, four int64 values under Key.
struct PaginationMeta {
  int64_t Page = 0, Size = 0, Total = 0, TotalPage = 0;
  static auto JsonFields() {
    using T = PaginationMeta;
    return std::make_tuple(Key("page", &T::Page), Key("size", &T::Size), Key("total", &T::Total),
                           Key("totalPage", &T::TotalPage));
  }
};

// The people reply reports a numeric code and a status text rather than a success flag; message is
// the only entry under Omit.
struct CoreAPIPeopleResponse {
  int64_t Code = 0;
  std::string Status, Message;
  std::vector<Person> Data;
  // This member named Page holds the whole PaginationMeta block under key "page", not a page
  // number.
  PaginationMeta Page;
  static auto JsonFields() {
    using T = CoreAPIPeopleResponse;
    return std::make_tuple(Key("code", &T::Code), Key("status", &T::Status), Omit("message", &T::Message),
                           Key("data", &T::Data), Key("page", &T::Page));
  }
};

// Data returned on gateway activation; SecretKey is a credential.
struct GatewayActivationData {
  std::string GatewayID, TenantID, Name, SecretKey;
  static auto JsonFields() {
    using T = GatewayActivationData;
    return std::make_tuple(Key("gatewayId", &T::GatewayID), Key("tenantId", &T::TenantID), Key("name", &T::Name),
                           Key("secretKey", &T::SecretKey));
  }
};

// Wraps one GatewayActivationData rather than a list, under key "data".
struct ActivateGatewayResponse {
  bool Success = false;
  std::string Message;
  GatewayActivationData Data;
  static auto JsonFields() {
    using T = ActivateGatewayResponse;
    return std::make_tuple(Key("success", &T::Success), Key("message", &T::Message), Key("data", &T::Data));
  }
};

// code and name use Key; macAddress and version use Omit.
struct ActivateGatewayRequest {
  std::string Code, Name, MACAddress, Version;
  static auto JsonFields() {
    using T = ActivateGatewayRequest;
    return std::make_tuple(Key("code", &T::Code), Key("name", &T::Name), Omit("macAddress", &T::MACAddress),
                           Omit("version", &T::Version));
  }
};

// All four entries use Omit.
struct IntegrationGatewayData {
  std::string GatewayID, TenantID, Name, IPAddress;
  static auto JsonFields() {
    using T = IntegrationGatewayData;
    return std::make_tuple(Omit("gatewayId", &T::GatewayID), Omit("tenantId", &T::TenantID), Omit("name", &T::Name),
                           Omit("ipAddress", &T::IPAddress));
  }
};

// Gateway status by name and id, three entries under Key.
struct IntegrationGatewayStatus {
  std::string Name, GatewayID, Status;
  static auto JsonFields() {
    using T = IntegrationGatewayStatus;
    return std::make_tuple(Key("name", &T::Name), Key("gatewayId", &T::GatewayID), Key("status", &T::Status));
  }
};

// A list absent (or null) in the JSON stays nullopt; an empty array is present.
struct GatewaySyncData {
  // Callers test has_value() before reading either list; dereferencing an empty optional is
  // undefined behaviour.
  std::optional<std::vector<AccessControlServer>> ServerDataList;
  std::optional<std::vector<AccessControlDevice>> DeviceDataList;
  static auto JsonFields() {
    using T = GatewaySyncData;
    // Both entries use Omit.
    return std::make_tuple(Omit("serverDataList", &T::ServerDataList), Omit("deviceDataList", &T::DeviceDataList));
  }
};

// One device's status line for keep-alive and heartbeat records, three entries under Key.
struct AccessControlDeviceStatus {
  std::string DeviceID, IPAddress, Status;
  static auto JsonFields() {
    using T = AccessControlDeviceStatus;
    return std::make_tuple(Key("deviceId", &T::DeviceID), Key("ipAddress", &T::IPAddress), Key("status", &T::Status));
  }
};

// The server counterpart of AccessControlDeviceStatus, keyed by serverId.
struct AccessControlServerStatus {
  std::string ServerID, IPAddress, Status;
  static auto JsonFields() {
    using T = AccessControlServerStatus;
    return std::make_tuple(Key("serverId", &T::ServerID), Key("ipAddress", &T::IPAddress), Key("status", &T::Status));
  }
};

// serverStatus uses Omit while deviceStatus and recordTime use Key; HeartbeatRequest has the same
// members and keys.
struct KeepAliveSchema {
  std::vector<AccessControlServerStatus> ServerStatus;
  std::vector<AccessControlDeviceStatus> DeviceStatus;
  Time RecordTime;
  static auto JsonFields() {
    using T = KeepAliveSchema;
    return std::make_tuple(Omit("serverStatus", &T::ServerStatus), Key("deviceStatus", &T::DeviceStatus),
                           Key("recordTime", &T::RecordTime));
  }
};

// Same layout and keys as KeepAliveSchema, but a distinct type, so neither converts to the other
// implicitly.
struct HeartbeatRequest {
  std::vector<AccessControlServerStatus> ServerStatus;
  std::vector<AccessControlDeviceStatus> DeviceStatus;
  Time RecordTime;
  static auto JsonFields() {
    using T = HeartbeatRequest;
    return std::make_tuple(Omit("serverStatus", &T::ServerStatus), Key("deviceStatus", &T::DeviceStatus),
                           Key("recordTime", &T::RecordTime));
  }
};

// The outcome of one device status check with its message text, four entries under Key.
struct DeviceStatusResult {
  std::string ID, IPAddress, Status, Message;
  static auto JsonFields() {
    using T = DeviceStatusResult;
    return std::make_tuple(Key("id", &T::ID), Key("ipAddress", &T::IPAddress), Key("status", &T::Status),
                           Key("message", &T::Message));
  }
};

// A batch of people with the device ids they go to, optionally tied to a session id under Omit.
struct PersonAndDeviceIDs {
  std::optional<std::string> SessionID;
  std::vector<Person> PersonDataList;
  std::vector<std::string> DeviceIDs;
  static auto JsonFields() {
    using T = PersonAndDeviceIDs;
    return std::make_tuple(Omit("sessionId", &T::SessionID), Key("personDataList", &T::PersonDataList),
                           Key("deviceIds", &T::DeviceIDs));
  }
};

// One person-to-device outcome; status is the only entry under Key, and both ids are optional.
struct ProcessResultItem {
  std::optional<std::string> PersonID, DeviceID;
  std::string Status, Reason, Message, Response;
  static auto JsonFields() {
    using T = ProcessResultItem;
    return std::make_tuple(Omit("personId", &T::PersonID), Omit("deviceId", &T::DeviceID), Key("status", &T::Status),
                           Omit("reason", &T::Reason), Omit("message", &T::Message), Omit("response", &T::Response));
  }
};

// Results grouped under an optional session id; results uses Key.
struct ProcessResultData {
  std::optional<std::string> SessionID;
  std::vector<ProcessResultItem> Results;
  static auto JsonFields() {
    using T = ProcessResultData;
    return std::make_tuple(Omit("sessionId", &T::SessionID), Key("results", &T::Results));
  }
};

// One-list wrapper under Key "deviceDataList".
struct AccessControlDevicesData {
  std::vector<AccessControlDevice> DeviceDataList;
  static auto JsonFields() { return std::make_tuple(Key("deviceDataList", &AccessControlDevicesData::DeviceDataList)); }
};

// One-list wrapper under Key "serverDataList".
struct AccessControlServersData {
  std::vector<AccessControlServer> ServerDataList;
  static auto JsonFields() { return std::make_tuple(Key("serverDataList", &AccessControlServersData::ServerDataList)); }
};

// Same member and key as AccessControlDevicesData, kept as its own type.
struct SetCallbackData {
  std::vector<AccessControlDevice> DeviceDataList;
  static auto JsonFields() { return std::make_tuple(Key("deviceDataList", &SetCallbackData::DeviceDataList)); }
};

// ServerID is a plain string under Omit, so an empty id and a missing one look the same in memory.
struct SyncServerDevicesTriggerData {
  std::string ServerID;
  static auto JsonFields() { return std::make_tuple(Omit("serverId", &SyncServerDevicesTriggerData::ServerID)); }
};

// The face image as base64 text under key "imageBase64".
struct CheckFaceImageQualifyData {
  std::string ImageBase64;
  static auto JsonFields() { return std::make_tuple(Key("imageBase64", &CheckFaceImageQualifyData::ImageBase64)); }
};

// A named function to run on a target, with free-form Json parameters; std::map keeps parameter
// names unique and sorted.
struct FunctionExecuteRequest {
  std::string TargetID, ServerID, DeviceID, Function;
  std::map<std::string, Json> Params;
  static auto JsonFields() {
    using T = FunctionExecuteRequest;
    return std::make_tuple(Key("targetId", &T::TargetID), Omit("serverId", &T::ServerID),
                           Omit("deviceId", &T::DeviceID), Key("function", &T::Function), Omit("params", &T::Params));
  }
};

// The outcome of one function run: target, timing, raw reply text and an optional parsed Json form
// with its item count.
struct FunctionExecuteResult {
  std::string TargetID, TargetType, Name, Model, Function;
  bool Success = false;
  // Latency in whole milliseconds.
  int64_t LatencyMs = 0;
  std::string RawResponse;
  Json ParsedData;
  int64_t ItemCount = 0;
  std::string ErrorMessage;
  static auto JsonFields() {
    using T = FunctionExecuteResult;
    return std::make_tuple(Key("targetId", &T::TargetID), Key("targetType", &T::TargetType), Omit("name", &T::Name),
                           Omit("model", &T::Model), Key("function", &T::Function), Key("success", &T::Success),
                           Key("latencyMs", &T::LatencyMs), Key("rawResponse", &T::RawResponse),
                           Omit("parsedData", &T::ParsedData), Omit("itemCount", &T::ItemCount),
                           Omit("errorMessage", &T::ErrorMessage));
  }
};

// Asks one device to use the given NTP server; both entries use Key.
struct SyncDeviceNTPRequest {
  std::string DeviceID, NTPServer;
  static auto JsonFields() {
    using T = SyncDeviceNTPRequest;
    return std::make_tuple(Key("deviceId", &T::DeviceID), Key("ntpServer", &T::NTPServer));
  }
};

// One device's NTP sync outcome; response is the only entry under Omit.
struct DeviceNTPSyncDetail {
  std::string DeviceID, Name, Model;
  bool Success = false;
  std::string Message, Response;
  static auto JsonFields() {
    using T = DeviceNTPSyncDetail;
    return std::make_tuple(Key("deviceId", &T::DeviceID), Key("name", &T::Name), Key("model", &T::Model),
                           Key("success", &T::Success), Key("message", &T::Message), Omit("response", &T::Response));
  }
};

// Totals for an NTP sync over many devices; nothing here ties SuccessCount plus FailedCount to
// TotalDevices or to the size of Details, so the code filling it keeps them consistent.
struct SyncAllNTPReport {
  int64_t TotalDevices = 0, SuccessCount = 0, FailedCount = 0;
  std::string NTPServer;
  std::vector<DeviceNTPSyncDetail> Details;
  static auto JsonFields() {
    using T = SyncAllNTPReport;
    return std::make_tuple(Key("totalDevices", &T::TotalDevices), Key("successCount", &T::SuccessCount),
                           Key("failedCount", &T::FailedCount), Key("ntpServer", &T::NTPServer),
                           Key("details", &T::Details));
  }
};

// Person data embedded in an access event; Age is a whole number.
struct PersonInformation {
  std::string ID, Code, FirstName, MiddleName, LastName, Gender;
  int64_t Age = 0;
  static auto JsonFields() {
    using T = PersonInformation;
    return std::make_tuple(Key("id", &T::ID), Key("code", &T::Code), Key("firstName", &T::FirstName),
                           Key("middleName", &T::MiddleName), Key("lastName", &T::LastName), Key("gender", &T::Gender),
                           Key("age", &T::Age));
  }
};

// Device data embedded in an access event, four entries under Key.
struct DeviceInformation {
  std::string ID, Name, IPAddress, MACAddress;
  static auto JsonFields() {
    using T = DeviceInformation;
    return std::make_tuple(Key("id", &T::ID), Key("Name", &T::Name), Key("ipAddress", &T::IPAddress),
                           Key("macAddress", &T::MACAddress));
  }
};

// One access event: result, method, capture image bytes, time, confidence and the embedded person
// and device blocks.
struct AccessEventSchema {
  std::string Result, AccessMethod;
  Bytes CaptureImageBytes;
  Time RecordTime;
  int64_t Confidence = 0;
  std::string CardNumber, LicensePlateText;
  // The elaborated "struct" keyword is needed because each member shares its type's name, which
  // otherwise hides the type inside the class.
  struct PersonInformation PersonInformation;
  struct DeviceInformation DeviceInformation;
  static auto JsonFields() {
    using T = AccessEventSchema;
    return std::make_tuple(Key("result", &T::Result), Key("accessMethod", &T::AccessMethod),
                           Key("captureImageBytes", &T::CaptureImageBytes), Key("recordTime", &T::RecordTime),
                           Key("confidence", &T::Confidence), Key("cardNumber", &T::CardNumber),
                           Key("licensePlateText", &T::LicensePlateText),
                           Key("PersonInformation", &T::PersonInformation),
                           Key("DeviceInformation", &T::DeviceInformation));
  }
};

// A licence plate event with two image buffers, the full capture and the plate crop, all six
// entries under Key.
struct LicensePlateRecognitionEventSchema {
  std::string LicensePlateText, AccessControlDeviceID, Result;
  Time RecordTime;
  Bytes CaptureImageBytes, LicensePlateImageBytes;
  static auto JsonFields() {
    using T = LicensePlateRecognitionEventSchema;
    return std::make_tuple(Key("licensePlateText", &T::LicensePlateText),
                           Key("accessControlDeviceId", &T::AccessControlDeviceID), Key("result", &T::Result),
                           Key("recordTime", &T::RecordTime), Key("captureImageBytes", &T::CaptureImageBytes),
                           Key("licensePlateImageBytes", &T::LicensePlateImageBytes));
  }
};

}  // namespace norvane
