/*
 * Declares the JSON shapes of B3R face-server answers and the adapter class that talks to such a
 * server over HTTP. Each struct lists its members through JsonFields, which pairs every JSON key
 * with a member through Key or Omit. B3RBaseResponse is the common envelope and keeps its data
 * member as generic Json, while the other structs give typed forms for face queries, face uploads,
 * device status and the video channel list. The b3r helpers turn a Person into a face description
 * and back, hash image bytes and split RTSP stream URLs. B3RServerAdapterImpl implements the
 * HttpServerAdapter calls using its own HttpClient and the credentials it was built with.
 */
#pragma once
// B3R (MegBox) face servers. The server has no person register: each person is one face
// picture in the face library, with "<id>|<name>" as its description, bound to the face
// group "default". Video channels of the server are the devices it manages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/server/server_health.h"

namespace norvane {

// The envelope of an answer. data stays untyped Json, so one envelope type serves every call
// whatever the shape of its payload.
struct B3RBaseResponse {
  int64_t code = 0;
  std::string message;
  int64_t timestamp = 0;
  int64_t timeCost = 0;
  Json data;
  static auto JsonFields() {
    using T = B3RBaseResponse;
    return std::make_tuple(Key("code", &T::code), Key("message", &T::message), Key("timestamp", &T::timestamp),
                           Key("timeCost", &T::timeCost), Key("data", &T::data));
  }
};

struct B3RFaceGroup {
  std::string groupName;
  static auto JsonFields() { return std::make_tuple(Key("groupName", &B3RFaceGroup::groupName)); }
};

// One face picture in the library. Its description carries the person as PersonDescription writes
// it, so ParseDescription recovers the id and name from it. faceGroupList and image are mapped
// with Omit rather than Key.
struct B3RFaceQueryItem {
  std::string imageId, faceToken, description;
  std::vector<B3RFaceGroup> faceGroupList;
  std::string image;
  static auto JsonFields() {
    using T = B3RFaceQueryItem;
    return std::make_tuple(Key("imageId", &T::imageId), Key("faceToken", &T::faceToken),
                           Key("description", &T::description), Omit("faceGroupList", &T::faceGroupList),
                           Omit("image", &T::image));
  }
};

// One page of a face-library query. nextPageToken and totalFaces are kept as integers next to the
// faces on this page.
struct B3RFaceQueryResponse {
  int64_t nextPageToken = 0;
  int64_t totalFaces = 0;
  std::vector<B3RFaceQueryItem> face;
  static auto JsonFields() {
    using T = B3RFaceQueryResponse;
    return std::make_tuple(Key("nextPageToken", &T::nextPageToken), Key("totalFaces", &T::totalFaces),
                           Key("face", &T::face));
  }
};

struct B3RRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  static auto JsonFields() {
    using T = B3RRect;
    return std::make_tuple(Key("left", &T::left), Key("top", &T::top), Key("right", &T::right),
                           Key("bottom", &T::bottom));
  }
};

// The answer to a face upload. rect is a std::optional mapped with Omit, so it is the one member
// here that may hold no value.
struct B3RFaceUploadResponse {
  std::string imageId, faceToken;
  std::optional<B3RRect> rect;
  static auto JsonFields() {
    using T = B3RFaceUploadResponse;
    return std::make_tuple(Key("imageId", &T::imageId), Key("faceToken", &T::faceToken), Omit("rect", &T::rect));
  }
};

struct B3REth {
  std::string ethIpAddr, ethMac;
  static auto JsonFields() { return std::make_tuple(Key("ethIpAddr", &B3REth::ethIpAddr), Key("ethMac", &B3REth::ethMac)); }
};

struct B3RDeviceStatusResponse {
  std::string hardwareVer, firmwareVer, deviceId;
  int64_t channelNum = 0;
  B3REth eth;
  static auto JsonFields() {
    using T = B3RDeviceStatusResponse;
    return std::make_tuple(Key("hardwareVer", &T::hardwareVer), Key("firmwareVer", &T::firmwareVer),
                           Key("deviceId", &T::deviceId), Key("channelNum", &T::channelNum), Key("eth", &T::eth));
  }
};

// One video channel of the server, which the adapter reports as a device. The stream credentials
// are kept in plain members next to the main and sub stream URLs.
struct B3RVideoItem {
  int64_t videoNo = 0;
  std::string videoName, url, subUrl, username, password;
  int64_t rotation = 0, livenessThreshold = 0;
  bool surveillanceEnabled = false;
  int64_t videoConStatus = 0;
  static auto JsonFields() {
    using T = B3RVideoItem;
    return std::make_tuple(Key("videoNo", &T::videoNo), Key("videoName", &T::videoName), Key("url", &T::url),
                           Key("subUrl", &T::subUrl), Key("username", &T::username), Key("password", &T::password),
                           Key("rotation", &T::rotation), Key("livenessThreshold", &T::livenessThreshold),
                           Key("surveillanceEnabled", &T::surveillanceEnabled),
                           Key("videoConStatus", &T::videoConStatus));
  }
};

struct B3RVideosData {
  std::vector<B3RVideoItem> videos;
  static auto JsonFields() { return std::make_tuple(Key("videos", &B3RVideosData::videos)); }
};

// Repeats the envelope fields but types data as the channel list. The cost is read under the key
// "time_cost", whereas B3RBaseResponse reads it under "timeCost".
struct B3RVideosResponse {
  int64_t code = 0;
  std::string message;
  int64_t timestamp = 0;
  int64_t time_cost = 0;
  B3RVideosData data;
  static auto JsonFields() {
    using T = B3RVideosResponse;
    return std::make_tuple(Key("code", &T::code), Key("message", &T::message), Key("timestamp", &T::timestamp),
                           Key("time_cost", &T::time_cost), Key("data", &T::data));
  }
};

namespace b3r {

// The face description written for a person: "<id>" when the name is the id, else "<id>|<name>".
std::string PersonDescription(const Person& person);
// (id, name) read back from a face description.
std::pair<std::string, std::string> ParseDescription(std::string_view description, std::string_view face_token);
// URL-safe, padded Base64 of the image's MD5 digest.
std::string CalculateImageMD5(std::string_view image);

// The parts of an RTSP address. The port starts at 554, the standard RTSP port.
struct StreamAddress {
  std::string host;
  int64_t port = 554;
  std::string username, password;
};
// The credentials are passed apart from the URL and go into the returned StreamAddress together
// with the host and port.
StreamAddress ParseRTSPURL(std::string_view url, std::string_view username, std::string_view password);

}  // namespace b3r

class B3RServerAdapterImpl : public HttpServerAdapter {
 public:
  // Credentials already defaulted.
  B3RServerAdapterImpl(std::string host_address, std::string username, std::string password, std::string server_id);

  RawOutcome AddDevice(AccessControlDevice device) override;
  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeleteDevice(const std::string& device_id) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::vector<AccessControlDevice>> GetDevices() override;
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  Outcome<std::optional<AccessControlServer>> GetServerInfo() override;
  Result<std::string> Login() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // Public, and so is read access to the credentials, so code outside the class can form server
  // URLs and reuse the login.
  std::string BuildURL(std::string_view path) const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 private:
  // Sends one JSON call. The payload is optional, so a call can be made with no JSON body.
  RawOutcome SendJSON(const std::string& method, std::string_view path, const std::optional<Json>& payload);
  // Looks up the face picture that stands for a person, since the server keeps no separate person
  // record.
  Outcome<B3RFaceQueryItem> FindFaceByPersonID(const std::string& id);

  std::string username_, password_;
  HttpClient client_;
};

}  // namespace norvane
