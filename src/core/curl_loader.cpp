// libcurl, loaded on first use instead of at start. With its TLS, LDAP, Kerberos, SSH and
// RTMP dependencies it brings about 3 MB of resident library pages, which an idle gateway
// that has not yet spoken HTTP does not need. The definitions below stand in for libcurl's
// entry points the gateway calls and forward to the real ones once the library is loaded;
// when it cannot be loaded, calls fail the way libcurl reports an initialisation failure.

#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rewrite the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

struct CurlApi {
  void* lib = nullptr;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// The loaded library, or null when it is missing or incomplete (said once on stderr).
const CurlApi* Api() {
  static const CurlApi* api = [] () -> const CurlApi* {
    static CurlApi a;
    a.lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    bool ok = a.lib && Bind(a.lib, "curl_global_init", a.global_init) && Bind(a.lib, "curl_easy_init", a.easy_init) &&
              Bind(a.lib, "curl_easy_setopt", a.easy_setopt) && Bind(a.lib, "curl_easy_perform", a.easy_perform) &&
              Bind(a.lib, "curl_easy_getinfo", a.easy_getinfo) && Bind(a.lib, "curl_easy_reset", a.easy_reset) &&
              Bind(a.lib, "curl_easy_cleanup", a.easy_cleanup) &&
              Bind(a.lib, "curl_easy_strerror", a.easy_strerror) && Bind(a.lib, "curl_free", a.free) &&
              Bind(a.lib, "curl_slist_append", a.slist_append) &&
              Bind(a.lib, "curl_slist_free_all", a.slist_free_all) && Bind(a.lib, "curl_url", a.url) &&
              Bind(a.lib, "curl_url_cleanup", a.url_cleanup) && Bind(a.lib, "curl_url_get", a.url_get) &&
              Bind(a.lib, "curl_url_set", a.url_set);
    if (ok) return &a;
    const char* why = dlerror();
    std::fprintf(stderr, "libcurl cannot be loaded: %s\n", why ? why : "missing entry points");
    return nullptr;
  }();
  return api;
}

// Every option and information call takes one further argument: a long, a curl_off_t, a
// pointer or a function pointer, all passed alike in one integer register on the platforms
// the gateway runs on, so it is forwarded as a pointer-sized value.
void* OneArgument(va_list ap) { return va_arg(ap, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* a = Api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  auto* a = Api();
  return a ? a->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto* a = Api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  void* value = OneArgument(ap);
  va_end(ap);
  return a->easy_setopt(handle, option, value);
}

CURLcode curl_easy_perform(CURL* handle) {
  auto* a = Api();
  return a ? a->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto* a = Api();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = OneArgument(ap);
  va_end(ap);
  return a->easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
  if (auto* a = Api()) a->easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (auto* a = Api()) a->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* a = Api();
  return a ? a->easy_strerror(code) : "libcurl is not available";
}

void curl_free(void* p) {
  if (auto* a = Api()) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  auto* a = Api();
  return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* a = Api()) a->slist_free_all(list);
}

CURLU* curl_url(void) {
  auto* a = Api();
  return a ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (auto* a = Api()) a->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  auto* a = Api();
  return a ? a->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  auto* a = Api();
  return a ? a->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
