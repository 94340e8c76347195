#pragma once
// The core's person register, page by page.
// Implemented in core_api.cpp.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/core_target.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

class PersonAdapter {
 public:
  // Base URL and key are fixed here; `http` defaults to a client with a 30 s time-out.
  PersonAdapter(std::string base_url, std::string secret_key, std::shared_ptr<HttpClient> http = nullptr);
  virtual ~PersonAdapter() = default;

  virtual Result<CoreAPIPeopleResponse> FetchPeople(std::stop_token ctx, const std::string& tenant_id,
                                                    const GetPeopleQueryParams& query);
  // Every page from page 1 (limit 100 unless the query sets one); any page's error fails all.
  virtual Result<std::vector<Person>> FetchAllPeople(std::stop_token ctx, const std::string& tenant_id,
                                                     const std::optional<GetPeopleQueryParams>& query = std::nullopt);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::string secret_key_;
  std::shared_ptr<HttpClient> http_;
};

// Base URL from CORE_API_BASE_URL, else DESTINATION_HOST_ADDRESS, else the default; key from
// CORE_API_SECRET_KEY or its default.
std::shared_ptr<PersonAdapter> NewPersonAdapter();

}  // namespace norvane
