#pragma once
// A fake core on 127.0.0.1: the public HTTP API the gateway calls, with the request
// signature checked by its own HMAC computation. Tests set the data it serves and read the
// requests it recorded. Signed calls with a bad signature are answered 401.
//
//   devsim::CoreSim core;                       // free port, key = CORE_API_SECRET_KEY or its default
//   ScopedEnv base("CORE_API_BASE_URL", core.BaseUrl().c_str());
//   core.SetPeople(persons);                    // paged by "page" and "limit"
//   ... gateway calls ...
//   auto reqs = core.Requests("/api/public/people");
//
// Run as a process (devsim --protocol core --data FILE) it starts from a data file and takes
// changes on POST /sim/core/data, both in the LoadData form:
//   {"pairingCode": "...", "devices": [...], "servers": [...], "people": [...]}
// GET /sim/core/data answers that form; GET /sim/core/requests lists the calls received
// (method, path, status, body).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "devsim/sim_server.h"

namespace devsim {

struct CoreRequest {
  std::string method;
  std::string path;                                   // without the query
  std::string target;                                 // path and query as sent
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool signature_checked = false;  // the endpoint requires a signature
  bool signature_valid = false;
  int status = 0;                  // status answered

  std::string Header(std::string_view name) const;  // ignoring letter case; empty when absent
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

struct UploadedFile {
  std::string field, filename, content_type, content;
  std::string tenant_id, site_id;  // X-Tenant-ID, X-Site-ID
  std::string file_path;           // the path answered
};

class CoreSim : public SimServerOf<CoreRequest> {
 public:
  // `secret_key` empty: CORE_API_SECRET_KEY or the gateway's built-in default. `port` 0: a
  // free one. Throws when the port cannot be bound.
  explicit CoreSim(std::string secret_key = {}, int port = 0);
  ~CoreSim() override;

  std::string BaseUrl() const { return BaseAddress(); }
  const std::string& secret_key() const;

  // Data served.
  void SetDevices(std::vector<norvane::AccessControlDevice> devices);
  void SetServers(std::vector<norvane::AccessControlServer> servers);
  void SetPeople(std::vector<norvane::Person> people);  // "page" from 1, "limit" default 100
  void SetActivation(norvane::ActivateGatewayResponse response);
  // Activation accepts only this code (any code while empty); another is answered 400.
  void SetPairingCode(std::string code);
  // Replaces what `data` names (see the top); keys left out keep their data. Fails, changing
  // nothing, on a value of the wrong shape.
  norvane::Result<void> LoadData(const norvane::Json& data);
  // The data served, in the LoadData form.
  norvane::Json Data() const;
  // Overrides the answer to METHOD PATH (path without query) until ClearResponses().
  void SetResponse(const std::string& method, const std::string& path, int status, std::string body);
  void ClearResponses();
  // Accept signatures with any key (for tests of callers that do not care).
  void SetCheckSignatures(bool on);

  // Recorded traffic.
  using SimServerOf::Requests;
  std::vector<CoreRequest> Requests(std::string_view path) const;
  size_t Count(std::string_view path) const;
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;
  std::vector<UploadedFile> Uploads() const;

  // The signature the core expects (its own computation).
  static std::string Sign(std::string_view key, std::string_view tenant_id, std::string_view timestamp);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
