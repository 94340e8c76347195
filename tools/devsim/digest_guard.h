#pragma once
// The server side of HTTP digest authentication (MD5, qop="auth" or none) for simulators of
// equipment that challenges with Digest: it issues nonces and checks Authorization values.

#include <map>
#include <mutex>
#include <string>

namespace devsim {

class DigestGuard {
 public:
  // `opaque` empty: the challenge carries opaque="" and domain="::", as recorded terminals
  // send it; otherwise that opaque, which an answer must echo.
  DigestGuard(std::string realm, std::string username, std::string password, std::string opaque = {});

  void SetQop(bool offer);
  // The WWW-Authenticate value of a fresh challenge.
  std::string Challenge();
  // True when `header` answers one of the issued challenges for this method and request target.
  bool Check(const std::string& method, const std::string& target, const std::string& header);

 private:
  std::mutex mu_;
  std::string realm_, username_, password_, opaque_;
  bool qop_ = true;
  std::map<std::string, bool> nonces_;
};

// The parameters of an Authorization "Digest ..." value; quoted values may hold commas.
std::map<std::string, std::string> ParseDigestParams(const std::string& header);

}  // namespace devsim
