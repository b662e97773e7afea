#pragma once
// The three sign-in routes. Every password attempt goes through the process's sign-in guard: at
// most two verifications at once, and an address with five failures in a minute is answered 429
// "Too many sign-in attempts. Try again in a minute." for the rest of that minute. A token is
// bound to the password hash it was issued under.

#include "rest_api/rest_router.h"

namespace kel::rest {

// POST /api/login: user name and password as HTTP Basic credentials; {"expires_in":3600,
// "status":"ok","token":...,"user":{...}}.
RestReply login_route(RestRequest& request);
// POST /api/logout: forgets the request's bearer token; always {"status":"ok"}.
RestReply logout_route(RestRequest& request);
// POST /api/auth/server-password: {"password":...} in the body; {"status":"ok","token":...}.
RestReply server_password_route(RestRequest& request);

}  // namespace kel::rest
