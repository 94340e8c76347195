/*
 * Simulates the core service's public HTTP API for tests and for a standalone devsim process. Each
 * API route runs through Impl::Handle. It records the request with its signature verdict and final
 * status, then answers with a signature failure, a preset override or the route's own handler, in
 * that order. Tests fill devices, servers, people, activation and pairing code through setters or
 * LoadData, and read back recorded requests and uploads. The mutable state lives in Impl and is
 * guarded by the simulator's mu_. Handle signals a condition variable after each record so
 * WaitForRequests can wake. The /sim/core and /files routes bypass Handle and are not recorded.
 */
#include "devsim/core_sim.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <httplib.h>

#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "core/settings.h"
#include "devsim/registry.h"

namespace devsim {

using norvane::Json;

namespace {
// Equal length is checked first so strncasecmp compares whole strings, giving a case-insensitive
// equality test.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Envelope(bool success, const std::string& message, const Json& data) {
  Json j = {{"success", success}, {"message", message}, {"data", data}};
  return j.dump();
}
}  // namespace

// Header names match case-insensitively and parameter names exactly. Each lookup returns the first
// match, and an empty string for a missing entry; the Has methods tell a missing entry from an
// empty value.
std::string CoreRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Same(k, name)) return v;
  return {};
}
bool CoreRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Same(k, name)) return true;
  return false;
}
std::string CoreRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}
bool CoreRequest::HasParam(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return true;
  return false;
}

std::string CoreSim::Sign(std::string_view key, std::string_view tenant_id, std::string_view timestamp) {
  // The signed text for tenant "t1" and timestamp "100" is "tenantId:t1;100;". The HMAC-SHA256 of
  // it is written as 64 lowercase hex characters.
  std::string message = "tenantId:" + std::string(tenant_id) + ";" + std::string(timestamp) + ";";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

struct CoreSim::Impl {
  explicit Impl(CoreSim& s) : sim(s) {}

  CoreSim& sim;
  std::string key;
  mutable std::condition_variable cv;  // with sim.mu_: a request was recorded
  std::vector<UploadedFile> uploads;
  std::vector<norvane::AccessControlDevice> devices;
  std::vector<norvane::AccessControlServer> servers;
  std::vector<norvane::Person> people;
  std::optional<norvane::ActivateGatewayResponse> activation;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> overrides;
  std::string pairing_code;
  bool check_signatures = true;

  bool SignatureValid(const httplib::Request& req) const {
    std::string tenant = req.get_header_value("X-Tenant-Id");
    std::string ts = req.get_header_value("X-Timestamp");
    std::string sig = req.get_header_value("X-Signature");
    // A missing timestamp or signature fails at once; an empty tenant id is still signed as an
    // empty string.
    if (ts.empty() || sig.empty()) return false;
    char* end = nullptr;
    long long t = std::strtoll(ts.c_str(), &end, 10);
    // The timestamp must be all digits, so "123x" fails. It must also lie within 300 seconds of
    // the current time, before or after.
    if (*end != '\0' || std::llabs(static_cast<long long>(std::time(nullptr)) - t) > 300) return false;
    return sig == Sign(key, tenant, ts);
  }

  // Records the request, applies overrides and the signature check, then runs `serve`.
  void Handle(const httplib::Request& req, httplib::Response& res, bool signed_call,
              const std::function<void(const httplib::Request&, httplib::Response&)>& serve) {
    CoreRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.params) rec.params.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.signature_checked = signed_call;
    // The signature is evaluated for every signed call, even when checking is switched off, so the
    // record always shows whether it was valid.
    rec.signature_valid = signed_call && SignatureValid(req);

    std::optional<std::pair<int, std::string>> forced;
    bool check;
    {
      std::lock_guard lock(sim.mu_);
      // The override and the check flag are read under the lock, then the lock is released so the
      // handler can take it again.
      if (auto it = overrides.find({req.method, req.path}); it != overrides.end()) forced = it->second;
      check = check_signatures;
    }
    // A bad signature wins over an override only while checking is on; unsigned calls never reach
    // this branch.
    if (signed_call && check && !rec.signature_valid) {
      res.status = 401;
      res.set_content(Envelope(false, "invalid signature", nullptr), "application/json");
    } else if (forced) {
      res.status = forced->first;
      res.set_content(forced->second, "application/json");
    } else {
      // Status 200 is set first so handlers only change it to report an error.
      res.status = 200;
      serve(req, res);
    }
    // The status recorded is the final one, including any error a handler set.
    rec.status = res.status;
    {
      std::lock_guard lock(sim.mu_);
      sim.requests_.push_back(std::move(rec));
    }
    // Waiters are notified after the lock is released, so a woken waiter can take mu_ at once.
    cv.notify_all();
  }

  void Route(const char* method, const std::string& path, bool signed_call,
             std::function<void(const httplib::Request&, httplib::Response&)> serve) {
    auto handler = [this, signed_call, serve](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res, signed_call, serve);
    };
    // Any method other than "GET" is registered as POST.
    if (std::string(method) == "GET") sim.server_->Get(path, handler);
    else sim.server_->Post(path, handler);
  }

  void Install() {
    Route("GET", "/api/public/access-control-devices", true, [this](const auto&, auto& res) {
      std::lock_guard lock(sim.mu_);
      res.set_content(Envelope(true, "ok", norvane::ToAny(devices)), "application/json");
    });
    // By gateway (signed) or by tenant (unsigned): the query decides.
    sim.server_->Get("/api/public/access-control-servers", [this](const httplib::Request& req, httplib::Response& res) {
      // Without a tenantId parameter the call counts as coming from a gateway and must be signed;
      // with one it is accepted unsigned.
      Handle(req, res, !req.has_param("tenantId"), [this](const auto&, auto& r) {
        std::lock_guard lock(sim.mu_);
        r.set_content(Envelope(true, "ok", norvane::ToAny(servers)), "application/json");
      });
    });
    Route("GET", "/api/public/people", true, [this](const httplib::Request& req, httplib::Response& res) {
      auto num = [&](const char* k, int64_t def) {
        if (!req.has_param(k)) return def;
        // Non-numeric or non-positive values fall back to the default, since atoll gives 0 for
        // them.
        int64_t v = std::atoll(req.get_param_value(k).c_str());
        return v > 0 ? v : def;
      };
      int64_t page = num("page", 1), limit = num("limit", 100);
      std::lock_guard lock(sim.mu_);
      int64_t total = static_cast<int64_t>(people.size());
      Json data = Json::array();
      // Pages are one-based: 250 people with limit 100 give totalPage 3, and page 3 returns
      // indices 200 to 249. A page past the end returns an empty list.
      for (int64_t i = (page - 1) * limit; i < std::min(total, page * limit); ++i) data.push_back(norvane::ToAny(people[i]));
      Json body = {{"code", 200},
                   {"status", "OK"},
                   {"data", data},
                   {"page", {{"page", page}, {"size", limit}, {"total", total}, {"totalPage", (total + limit - 1) / limit}}}};
      res.set_content(body.dump(), "application/json");
    });
    Route("POST", "/api/public/integration-gateways/activate", false, [this](const httplib::Request& req, auto& res) {
      auto body = norvane::ParseJson(req.body);
      auto text = [&](const char* k) -> std::string {
        return body && body->is_object() && body->contains(k) && (*body)[k].is_string() ? (*body)[k].template get<std::string>()
                                                                                        : "";
      };
      std::lock_guard lock(sim.mu_);
      // An empty pairing code turns the check off; otherwise a missing or non-string code reads as
      // "" and fails.
      if (!pairing_code.empty() && text("code") != pairing_code) {
        res.status = 400;
        res.set_content(Envelope(false, "invalid pairing code", nullptr), "application/json");
        return;
      }
      norvane::ActivateGatewayResponse answer;
      // A preset activation answer is returned unchanged. Without one, two fresh UUIDs, the
      // requested name and a fixed secret form the data.
      if (activation) {
        answer = *activation;
      } else {
        answer.Success = true;
        answer.Message = "activated";
        answer.Data = {norvane::NewUuidString(), norvane::NewUuidString(), text("name"), "secret"};
      }
      res.set_content(norvane::Marshal(answer), "application/json");
    });
    // One shared handler answers these four signed routes with a plain success envelope.
    auto ok = [](const auto&, auto& res) { res.set_content(Envelope(true, "ok", nullptr), "application/json"); };
    Route("POST", "/api/public/integration-gateways/keep-alive", true, ok);
    Route("POST", "/api/public/integration-gateways/unpair", true, ok);
    Route("POST", "/api/public/process-person-sync-result", true, ok);
    Route("POST", "/api/public/access-scan", true, ok);
    Route("POST", "/api/system/public/files/upload", true, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(sim.mu_);
      if (req.files.empty()) {
        res.status = 400;
        res.set_content(Envelope(false, "no file", nullptr), "application/json");
        return;
      }
      // Only the first entry in the parsed files is kept; other parts are ignored.
      const auto& [field, file] = *req.files.begin();
      UploadedFile up{field, file.filename, file.content_type, file.content, req.get_header_value("X-Tenant-ID"),
                      req.get_header_value("X-Site-ID"), {}};
      // Paths are numbered by upload count: the third upload of "a.jpg" becomes "uploads/3-a.jpg".
      // The returned URL points back at this simulator's /files route.
      up.file_path = "uploads/" + std::to_string(uploads.size() + 1) + "-" + file.filename;
      Json data = {{"filePath", up.file_path}, {"url", "http://127.0.0.1:" + std::to_string(sim.port_) + "/files/" + up.file_path}};
      uploads.push_back(std::move(up));
      res.set_content(Envelope(true, "uploaded", data), "application/json");
    });
    // Serves uploaded content by exact stored path, with a generic type when none was given, and
    // 404 otherwise.
    sim.server_->Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(sim.mu_);
      for (const auto& up : uploads) {
        if (up.file_path == std::string(req.matches[1])) {
          res.set_content(up.content, up.content_type.empty() ? "application/octet-stream" : up.content_type);
          return;
        }
      }
      res.status = 404;
    });
    // Control of a simulator run as a process; not part of the core's API, so not recorded.
    sim.server_->Post("/sim/core/data", [this](const httplib::Request& req, httplib::Response& res) {
      auto data = norvane::ParseJson(req.body);
      // A parse error and a load error both give 400 with the error message; on success nothing
      // besides the loaded keys changes.
      auto loaded = data ? sim.LoadData(*data) : norvane::Result<void>(norvane::Fail(data.error()));
      res.status = loaded ? 200 : 400;
      res.set_content(Envelope(loaded.has_value(), loaded ? "ok" : loaded.error().message(), nullptr), "application/json");
    });
    sim.server_->Get("/sim/core/data", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(sim.Data().dump(), "application/json");
    });
    sim.server_->Get("/sim/core/requests", [this](const httplib::Request&, httplib::Response& res) {
      Json list = Json::array();
      // The listing gives method, path, status and body of each recorded request, without headers.
      for (const auto& r : sim.Requests())
        list.push_back({{"method", r.method}, {"path", r.path}, {"status", r.status}, {"body", r.body}});
      res.set_content(list.dump(), "application/json");
    });
    // The health check passes through Handle, so it is recorded, but it needs no signature.
    Route("GET", "/api/v1/health", false, [](const auto&, auto& res) {
      res.set_content(R"({"status":"ok"})", "application/json");
    });
  }
};

CoreSim::CoreSim(std::string secret_key, int port)
    : SimServerOf(SimOptions{.port = port}, "core"), impl_(std::make_unique<Impl>(*this)) {
  // An empty key falls back to the configured core secret. The routes are installed before Start
  // so the server never runs without them.
  impl_->key = secret_key.empty() ? norvane::settings::CoreApiSecretKey() : std::move(secret_key);
  impl_->Install();
  Start();
}

CoreSim::~CoreSim() { Stop(); }

const std::string& CoreSim::secret_key() const { return impl_->key; }

void CoreSim::SetDevices(std::vector<norvane::AccessControlDevice> devices) {
  std::lock_guard lock(mu_);
  impl_->devices = std::move(devices);
}
void CoreSim::SetServers(std::vector<norvane::AccessControlServer> servers) {
  std::lock_guard lock(mu_);
  impl_->servers = std::move(servers);
}
void CoreSim::SetPeople(std::vector<norvane::Person> people) {
  std::lock_guard lock(mu_);
  impl_->people = std::move(people);
}
void CoreSim::SetActivation(norvane::ActivateGatewayResponse response) {
  std::lock_guard lock(mu_);
  impl_->activation = std::move(response);
}
void CoreSim::SetPairingCode(std::string code) {
  std::lock_guard lock(mu_);
  impl_->pairing_code = std::move(code);
}

norvane::Result<void> CoreSim::LoadData(const Json& data) {
  if (!data.is_object()) return norvane::Fail("data must be a JSON object");
  // Everything is decoded before anything changes.
  std::optional<std::vector<norvane::AccessControlDevice>> devices;
  std::optional<std::vector<norvane::AccessControlServer>> servers;
  std::optional<std::vector<norvane::Person>> people;
  std::optional<std::string> code;
  // A key that is absent leaves its output unset, so the current value is kept. A decode error is
  // prefixed with the key.
  auto take = [&data]<class T>(const char* key, std::optional<T>& out) -> norvane::Result<void> {
    if (!data.contains(key)) return {};
    auto got = norvane::FromJson<T>(data[key]);
    if (!got) return norvane::Fail(std::string(key) + ": " + got.error().message());
    out = std::move(*got);
    return {};
  };
  // All four keys are decoded before the loop checks results, and the first failure in this order
  // is returned before any state changes.
  for (auto r : {take("devices", devices), take("servers", servers), take("people", people), take("pairingCode", code)})
    if (!r) return r;
  // Only after every key decoded are the present ones swapped in, all under one lock.
  std::lock_guard lock(mu_);
  if (devices) impl_->devices = std::move(*devices);
  if (servers) impl_->servers = std::move(*servers);
  if (people) impl_->people = std::move(*people);
  if (code) impl_->pairing_code = std::move(*code);
  return {};
}

// The snapshot has the same keys LoadData accepts, so it can be loaded back. Activation, overrides
// and uploads are not part of it.
Json CoreSim::Data() const {
  std::lock_guard lock(mu_);
  return {{"pairingCode", impl_->pairing_code},
          {"devices", norvane::ToAny(impl_->devices)},
          {"servers", norvane::ToAny(impl_->servers)},
          {"people", norvane::ToAny(impl_->people)}};
}

void CoreSim::SetResponse(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  // The key is method and exact path without query. A later call for the same pair replaces the
  // earlier answer. Only routes that pass through Handle see overrides.
  impl_->overrides[{method, path}] = {status, std::move(body)};
}
void CoreSim::ClearResponses() {
  std::lock_guard lock(mu_);
  impl_->overrides.clear();
}
void CoreSim::SetCheckSignatures(bool on) {
  std::lock_guard lock(mu_);
  impl_->check_signatures = on;
}

// The match is on the exact path; the records are copied so callers can read them without the
// lock.
std::vector<CoreRequest> CoreSim::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<CoreRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}
size_t CoreSim::Count(std::string_view path) const { return Requests(path).size(); }
// The predicate counts every request ever recorded on the path, earlier ones included. It is
// checked before waiting and on each wake, and false means the timeout passed first.
bool CoreSim::WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : requests_) c += r.path == path;
    return c >= n;
  });
}
std::vector<UploadedFile> CoreSim::Uploads() const {
  std::lock_guard lock(mu_);
  return impl_->uploads;
}

// A constructor failure, such as a port that cannot be bound, yields nullptr instead of an
// exception.
DEVSIM_REGISTER("core", [](const SimOptions& o) -> std::unique_ptr<RunningSim> {
  std::unique_ptr<CoreSim> core;
  try {
    core = std::make_unique<CoreSim>(std::string(), o.port);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!o.data_file.empty()) {
    auto data = norvane::ReadWholeFile(o.data_file);
    auto parsed = data ? norvane::ParseJson(*data) : norvane::Result<Json>(norvane::Fail(data.error()));
    // Read, parse and load errors pass along one chain, so a single message names whichever step
    // failed.
    auto loaded = parsed ? core->LoadData(*parsed) : norvane::Result<void>(norvane::Fail(parsed.error()));
    if (!loaded) {
      std::fprintf(stderr, "devsim: core data %s: %s\n", o.data_file.c_str(), loaded.error().message().c_str());
      return nullptr;
    }
  }
  return core;
});

}  // namespace devsim
