#pragma once
// HTTP Basic sign-in of the WebDAV and share servers while the servers are locked: any user name,
// the server password. A verified credential is remembered for a few minutes under a keyed hash
// of the credential and the stored password hash (never the password itself), so a client that
// sends thousands of requests does not run Argon2id for each; changing the password forgets it.

#include <string>

#include "http/http_message.h"
#include "server_core/server_config.h"

namespace kel::webdav {

inline constexpr const char* kBasicChallenge = "Basic realm=\"kelVORANT\"";

enum class BasicSignIn {
  kAllowed,    // not locked, or the password verified
  kRefused,    // no credentials or a wrong password: answer 401 with the challenge
  kThrottled,  // this address failed too often (shared with the REST sign-in): answer 429
};

// Whether `request` may go on. `peer` is the client's address, for the sign-in throttle that
// every LAN server shares; a wrong password counts there, a request without credentials does not.
BasicSignIn check_basic_sign_in(const server::ServerConfig& settings,
                                const http::HttpRequest& request, const std::string& peer);

// Forgets every remembered credential (tests).
void forget_basic_sign_ins();

}  // namespace kel::webdav
