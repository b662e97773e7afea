/*
 * Turns a password, taken from Basic credentials or a JSON body, into a session token, and drops
 * that token on logout. Both sign-in routes follow one path: extract the password, pass it to the
 * process-wide guard, return a refusal if there is one, and only then issue a token from the
 * instance's table. That order matters, because the stored hash the token is bound to is
 * dereferenced on the accepted path alone.
 */
#include "rest_api/sign_in_routes.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "rest_api/rest_instance.h"
#include "server_core/sign_in.h"
#include "shared/utf8.h"

namespace kel::rest {
namespace {

// Standard Base64 with padding; nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
  // Calling this again is harmless: it returns 1 when the library is already set up, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // Four characters give three bytes, and the extra three cover what the division rounds away. The
  // 12 characters of "dXNlcjpwdw==" get a 12-byte buffer for 7 decoded bytes, so the string is cut
  // to the real length afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success. Comparing that pointer with the end of the text is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The guard's verdict as a reply; nothing when the password was accepted.
std::optional<RestReply> refusal(server::SignInOutcome outcome, const char* wrong_message) {
  switch (outcome) {
    case server::SignInOutcome::kAccepted:
      return std::nullopt;
    case server::SignInOutcome::kThrottled:
      return json_error_reply(429, server::kTooManySignInAttempts);
    case server::SignInOutcome::kRejected:
      break;
  }
  return json_error_reply(401, wrong_message);
}

}  // namespace

RestReply login_route(RestRequest& request) {
  auto authorization = request.http.header("authorization");
  if (!authorization) return json_error_reply(401, "Missing credentials");
  std::string value = *authorization;
  static constexpr std::string_view kBasic = "Basic ";
  // The search restarts from the front after each removal, and a value without the prefix is
  // decoded as it stands.
  for (std::size_t at; (at = value.find(kBasic)) != std::string::npos;) value.erase(at, kBasic.size());
  auto decoded = decode_base64(value);
  if (!decoded || !is_valid_utf8(*decoded)) return json_error_reply(401, "Invalid credentials");
  // Only the first colon separates, so "ann:a:b" gives the user "ann" and the password "a:b".
  // Without a colon the whole text is the user name and the password is empty.
  const std::size_t colon = decoded->find(':');
  std::string username = decoded->substr(0, colon);
  std::string password = colon == std::string::npos ? "" : decoded->substr(colon + 1);
  auto outcome = server::process_sign_in_guard().attempt(request.client, request.config, password);
  sodium_memzero(password.data(), password.size());
  if (auto refused = refusal(outcome, "Invalid credentials")) return std::move(*refused);

  std::string token = request.instance.tokens().issue({username}, *request.config.password);
  nlohmann::json user = {{"guest", false},
                         {"remember_login", false},
                         {"role", "user"},
                         {"token", nullptr},
                         {"username", username}};
  nlohmann::json body = {
      {"expires_in", TokenTable::kLifetimeSeconds}, {"status", "ok"}, {"token", token}, {"user", user}};
  return json_text_reply(200, body.dump());
}

RestReply logout_route(RestRequest& request) {
  if (auto token = bearer_token(request.http.header("authorization")))
    request.instance.tokens().remove(*token);
  return json_text_reply(200, std::string(kOkBody));
}

RestReply server_password_route(RestRequest& request) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of a throw.
  nlohmann::json body = nlohmann::json::parse(request.http.body, nullptr, false);
  if (body.is_discarded()) return json_error_reply(400, "Invalid JSON body");
  // Stays empty when the body is no object or its "password" is missing or not a string, as in
  // {"password":5}. The empty password still goes through the guard like any other attempt.
  std::string password;
  if (body.is_object()) {
    auto it = body.find("password");
    if (it != body.end() && it->is_string()) password = it->get<std::string>();
  }
  auto outcome = server::process_sign_in_guard().attempt(request.client, request.config, password);
  sodium_memzero(password.data(), password.size());
  if (auto refused = refusal(outcome, "Invalid password")) return std::move(*refused);
  std::string token = request.instance.tokens().issue({"user"}, *request.config.password);
  nlohmann::json reply = {{"status", "ok"}, {"token", token}};
  return json_text_reply(200, reply.dump());
}

}  // namespace kel::rest
