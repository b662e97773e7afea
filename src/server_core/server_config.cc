/*
 * Loads, checks, saves and caches the settings record and hashes its password. A load compares the
 * file's identity with the cached one; on a mismatch it reads the text, builds a strict JSON tree
 * and applies its fields one by one over the defaults, stopping at the first error. A plain
 * password is hashed and written back before the record is returned. Saving leaves the cache
 * alone: the replaced file's new identity makes the next load read it again.
 */
#include "server_core/server_config.h"

#include <sodium.h>

#include <mutex>
#include <set>
#include <vector>

#include "commands/args.h"
#include "platform/file_io.h"
#include "shared/data_dir.h"
#include "shared/utf8.h"

namespace kel::server {
namespace {

using Json = commands::Json;

// Indexed by the value of ProtocolPreference for writing, and searched for the index when reading,
// so the order must match the enum's. A reordering would silently change what existing files mean.
constexpr const char* kProtocolNames[] = {"Smb", "WebDav", "HttpRest", "Auto"};

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object already
// holds instead of letting the last one win silently.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    Json* slot = place(Json::object());
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    // The set belongs to the innermost object, so the same key may appear in different objects. In
    // {"port":1,"port":2} the second insert fails, and returning false stops the parser.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* slot = place(Json::array());
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // Keeps the parser's message for parse_server_config, which only sees `false` from the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Stores a value where the parser currently stands: as the root, at the end of the open array,
  // or under the pending key. The returned pointer refers to the stored value, not the argument,
  // so containers can be filled in place after being pushed on the stack.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    top[pending_key_] = std::move(v);
    return &top[pending_key_];
  }

  Json& root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost one
  // grows; its parent gains no element until it has been closed.
  std::vector<Json*> stack_;
  // Kept in step with `stack_`. Arrays push an unused set too, so that closing one brings the
  // enclosing object's set back to the top.
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

std::string invalid_type(const Json& v, std::string_view expected, std::string_view key) {
  return "invalid type: " + commands::describe_json_value(v) + ", expected " +
         std::string(expected) + " for key `" + std::string(key) + "`";
}

Status read_bool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return make_error(invalid_type(v, "a boolean", key));
  out = v.get<bool>();
  return ok_status();
}

Status read_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return make_error(invalid_type(v, "a string", key));
  out = v.get<std::string>();
  return ok_status();
}

// The parser stores non-negative integers as unsigned and negative ones as signed. So 65535 is
// taken, 65536 fails the range test, -1 reaches the second branch, and 80.0, a float, is reported
// as a wrong type.
Status read_port(const Json& v, std::string_view key, std::uint16_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 65535) {
      return make_error("invalid value: integer `" + std::to_string(n) +
                        "`, expected u16 for key `" + std::string(key) + "`");
    }
    out = static_cast<std::uint16_t>(n);
    return ok_status();
  }
  if (v.is_number_integer()) {
    return make_error("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) +
                      "`, expected u16 for key `" + std::string(key) + "`");
  }
  return make_error(invalid_type(v, "u16", key));
}

// Null clears the index; a negative number is refused rather than wrapped to a huge one.
Status read_index(const Json& v, std::string_view key, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return ok_status();
  }
  if (v.is_number_integer()) {
    return make_error("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) +
                      "`, expected usize for key `" + std::string(key) + "`");
  }
  return make_error(invalid_type(v, "usize", key));
}

// Applies one key to the record; a refused value leaves its field untouched. Null is accepted only
// for the password and the three task indexes. A key added here must also be written by
// serialize_server_config, or the next save drops it from the file.
Status read_field(ServerConfig& c, const std::string& key, const Json& v) {
  if (key == "port") return read_port(v, key, c.port);
  if (key == "webdavPort") return read_port(v, key, c.webdav_port);
  if (key == "serverName") return read_text(v, key, c.server_name);
  if (key == "workingFolder") {
    std::string folder;
    if (auto s = read_text(v, key, folder); !s) return s;
    c.working_folder = folder;
    return ok_status();
  }
  if (key == "autoStart") return read_bool(v, key, c.auto_start);
  if (key == "language") return read_text(v, key, c.language);
  if (key == "defaultProtocolPreference") {
    if (!v.is_string()) return make_error(invalid_type(v, "enum ProtocolPreference", key));
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(kProtocolNames); ++i) {
      if (name == kProtocolNames[i]) {
        // The position found is the enum value: "HttpRest" at index 2 becomes
        // ProtocolPreference::HttpRest. The comparison is case-sensitive.
        c.default_protocol_preference = static_cast<ProtocolPreference>(i);
        return ok_status();
      }
    }
    return make_error("unknown variant `" + name +
                      "`, expected one of `Smb`, `WebDav`, `HttpRest`, `Auto`");
  }
  if (key == "firewallEnabled") return read_bool(v, key, c.firewall_enabled);
  if (key == "discoveryEnabled") return read_bool(v, key, c.discovery_enabled);
  if (key == "readOnly") return read_bool(v, key, c.read_only);
  if (key == "locked") return read_bool(v, key, c.locked);
  if (key == "password") {
    if (v.is_null()) {
      c.password.reset();
      return ok_status();
    }
    std::string text;
    if (auto s = read_text(v, key, text); !s) return s;
    c.password = std::move(text);
    return ok_status();
  }
  if (key == "httpSharedTaskIndex") return read_index(v, key, c.http_shared_task_index);
  if (key == "webdavSharedTaskIndex") return read_index(v, key, c.webdav_shared_task_index);
  if (key == "photosSharedTaskIndex") return read_index(v, key, c.photos_shared_task_index);
  if (key == "httpEnabled") return read_bool(v, key, c.http_enabled);
  if (key == "smbEnabled") return read_bool(v, key, c.smb_enabled);
  if (key == "webdavEnabled") return read_bool(v, key, c.webdav_enabled);
  if (key == "photosEnabled") return read_bool(v, key, c.photos_enabled);
  return ok_status();  // unknown keys are skipped
}

Json optional_index(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

void ensure_sodium() {
  // libsodium must be initialised before its other functions are used. The local static runs this
  // once even when threads arrive together; sodium_init returns 1 when it was already done, hence
  // the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// The last file read, so an unchanged file costs one stat per load.
struct LoadCache {
  // Guards the fields below for the whole of a load.
  std::mutex mu;
  std::filesystem::path path;
  platform::FileIdentity identity;
  // Filled only from a file whose password is absent or already a hash.
  std::optional<ServerConfig> config;
};

LoadCache& load_cache() {
  static LoadCache cache;
  return cache;
}

}  // namespace

ServerConfig default_server_config() {
  ServerConfig c;
  c.working_folder = app_data_dir() / "server_data";
  return c;
}

std::filesystem::path server_config_path() { return app_data_dir() / "server_config.json"; }

Result<ServerConfig> parse_server_config(std::string_view text) {
  Json doc;
  StrictDomBuilder builder(doc);
  bool parsed = false;
  try {
    // The final `true` makes text after the document an error. Refusals by the builder come back
    // as false, with the reason in builder.error().
    parsed = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("Failed to parse config: ") + e.what());
  }
  if (!parsed) return make_error("Failed to parse config: " + builder.error());
  // Texts such as `[]` or `3` are valid JSON and get this far, but hold no fields.
  if (!doc.is_object()) {
    return make_error("Failed to parse config: invalid type: " +
                      commands::describe_json_value(doc) + ", expected struct ServerConfig");
  }
  // Starting from the defaults is what gives a missing key its value.
  ServerConfig c = default_server_config();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto s = read_field(c, it.key(), it.value()); !s)
      return make_error("Failed to parse config: " + s.error());
  }
  // An empty text means no password. Without this, load_server_config would hash it and the
  // servers would appear to have a password set.
  if (c.password && c.password->empty()) c.password.reset();
  return c;
}

Result<std::string> serialize_server_config(const ServerConfig& c) {
  const std::string folder = c.working_folder.string();
  // Checked up front because the dump below replaces invalid bytes, which would silently store a
  // different folder. Other texts do get that replacement.
  if (!is_valid_utf8(folder)) {
    return make_error("Failed to serialize config: path contains invalid UTF-8 characters");
  }
  Json j = Json::object();
  j["port"] = c.port;
  j["webdavPort"] = c.webdav_port;
  j["serverName"] = c.server_name;
  j["workingFolder"] = folder;
  j["autoStart"] = c.auto_start;
  j["language"] = c.language;
  j["defaultProtocolPreference"] =
      kProtocolNames[static_cast<std::size_t>(c.default_protocol_preference)];
  j["firewallEnabled"] = c.firewall_enabled;
  j["discoveryEnabled"] = c.discovery_enabled;
  j["readOnly"] = c.read_only;
  j["locked"] = c.locked;
  j["password"] = c.password ? Json(*c.password) : Json(nullptr);
  j["httpSharedTaskIndex"] = optional_index(c.http_shared_task_index);
  j["webdavSharedTaskIndex"] = optional_index(c.webdav_shared_task_index);
  j["photosSharedTaskIndex"] = optional_index(c.photos_shared_task_index);
  j["httpEnabled"] = c.http_enabled;
  j["smbEnabled"] = c.smb_enabled;
  j["webdavEnabled"] = c.webdav_enabled;
  j["photosEnabled"] = c.photos_enabled;
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status save_server_config(const ServerConfig& config) {
  // The text is complete before the file is touched, so a failed serialization leaves the old file
  // as it was.
  auto text = serialize_server_config(config);
  if (!text.ok()) return make_error(text.error());
  if (auto ec = platform::replace_file_contents(server_config_path(), *text, 0600))
    return make_error("Failed to write config: " + ec.message());
  return ok_status();
}

Result<ServerConfig> load_server_config() {
  LoadCache& cache = load_cache();
  // Held to the end, so two threads loading at once do not both convert a plain password.
  // save_server_config does not take this lock and can be called from here.
  std::lock_guard lock(cache.mu);
  const auto path = server_config_path();

  platform::FileIdentity now;
  if (platform::file_identity(path, now)) {
    // Forgets the old record, so whatever file appears next is read afresh.
    cache.config.reset();
    ServerConfig defaults = default_server_config();
    (void)save_server_config(defaults);
    return defaults;
  }
  if (cache.config && cache.path == path && cache.identity == now) return *cache.config;

  std::string text;
  platform::FileIdentity read_identity;
  if (auto ec = platform::read_whole_file(path, text, read_identity))
    return make_error("Failed to read config: " + ec.message());
  if (!is_valid_utf8(text))
    return make_error("Failed to read config: stream did not contain valid UTF-8");
  auto parsed = parse_server_config(text);
  if (!parsed.ok()) return parsed;
  ServerConfig config = std::move(parsed).value();

  if (config.password && !is_password_hash(*config.password)) {
    // A plain password from an older file: from now on the file holds only its hash. The next
    // load sees the renamed file's new inode and reads the hash.
    config.password = hash_server_password(*config.password);
    (void)save_server_config(config);
    return config;
  }
  cache.path = path;
  // The identity that came with the text, not `now`: the file may have been replaced between the
  // two calls, and record and identity must describe the same one.
  cache.identity = read_identity;
  cache.config = config;
  return config;
}

// The salt and cost limits are part of the returned string, so hashing the same password twice
// gives different texts. Compare through verify_server_password, never by equality.
std::string hash_server_password(std::string_view password) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // Only when memory for the hash cannot be had. Storing the plain text would be worse than
    // storing a hash that never verifies, so the password is then unusable until set again.
    return "$argon2id$unusable";
  }
  std::string hash(out);
  sodium_memzero(out, sizeof out);
  return hash;
}

bool is_password_hash(std::string_view stored) {
  ensure_sodium();
  if (stored.rfind("$argon2", 0) != 0) return false;
  std::string s(stored);
  // The check returns -1 for a string it cannot parse, so a plain password that merely starts with
  // "$argon2" is still seen as plain, while a hash made with other limits counts as a hash. The
  // unusable marker is named explicitly: otherwise a load would hash it as a plain password, and
  // the marker's own text would then open the server.
  return crypto_pwhash_str_needs_rehash(s.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1 ||
         stored == "$argon2id$unusable";
}

bool verify_server_password(const ServerConfig& config, std::string_view candidate) {
  // False with no password set, even for an empty candidate, so callers must decide on
  // password-free access before asking.
  if (!config.password || !is_password_hash(*config.password)) return false;
  ensure_sodium();
  return crypto_pwhash_str_verify(config.password->c_str(), candidate.data(), candidate.size()) ==
         0;
}

}  // namespace kel::server
