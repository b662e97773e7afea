/*
 * Checks a configured server for a newer version and reports how the last update went. The command
 * reads the settings next to the executable, and check_for_update_with first passes on a result
 * left in the update log, then fetches a JSON manifest over HTTPS, parses it and compares version
 * numbers. A newer version is both emitted as an event and returned; no newer one is a JSON null,
 * and failures are error texts. The parsing and comparing functions do no I/O, and no state is
 * kept between checks besides the log file.
 */
#include "tools/update_check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "platform/paths.h"
#include "shared/console_log.h"
#include "shared/event_sink.h"
#include "shared/utf8.h"
#include "tools/text_lines.h"

namespace kel::tools {
namespace {

// Bounds the whole transfer, connecting and redirects included, not each step.
constexpr long kTimeoutSeconds = 30;
constexpr const char* kManifestPath = "/kelvorant_Update.json";
constexpr const char* kLogName = "kelvorant-update.log";
constexpr const char* kDefaultFileName = "kelvorant.exe";

// Lets a unique_ptr release the handle on every way out of fetch_update_info.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Receives the response. The flag is needed because curl reports a refused chunk as a plain write
// error, which does not tell that the size was the reason.
struct Body {
  std::string text;
  bool too_large = false;
};

// curl calls this once per chunk, and a return value other than the chunk's size stops the
// transfer. The size is tested before appending, so the text stays within kMaxManifestBytes; a
// body of exactly that size is accepted.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t bytes = size * count;
  if (body->text.size() + bytes > kMaxManifestBytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, bytes);
  return bytes;
}

// A host name, IPv4 address or bracketed IPv6 address with an optional port: nothing that could
// add a user, a path or a second host to the address.
bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  size_t i = 0;
  if (host.front() == '[') {
    size_t close = host.find(']');
    // A close at 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    i = close + 1;
  } else {
    // Stops at the first colon, which starts the port. An IPv6 address without brackets fails:
    // "::1" has no name before the colon, and further colons are not port digits.
    while (i < host.size() && host[i] != ':') {
      char c = host[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  // What follows the host must be a colon and one to five characters. For "h:8443" i is 1 and 6 -
  // 1 - 1 = 4 remain; "h:" and "[::1]x" are refused.
  if (host[i] != ':' || i + 1 == host.size() || host.size() - i - 1 > 5) return false;
  for (char c : host.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// from_chars takes no plus sign, so one is removed by hand. The whole piece must be a number: "+7"
// gives 7, while "3b", "-1", "++1" and 4294967296, which overflows, give none.
std::optional<std::uint32_t> read_u32(std::string_view piece) {
  if (piece.starts_with("+")) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// A whole file, read without following a link and only when it is a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
  // fail when the last path component is a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated. Other errors discard what was read so far, so a
    // caller does not get a partial text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// Malformed JSON, a missing "update" object and a missing or empty host all give no settings. A
// caFile that is absent or not a string is passed over. The form of the host is checked later, in
// fetch_update_info.
std::optional<UpdateSettings> parse_update_settings(std::string_view text) {
  // The last argument turns exceptions off: a syntax error yields a discarded value, tested on the
  // next line.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto section = doc.find("update");
  if (section == doc.end() || !section->is_object()) return std::nullopt;
  auto host = section->find("host");
  if (host == section->end() || !host->is_string() || host->get<std::string>().empty()) {
    return std::nullopt;
  }
  UpdateSettings settings;
  settings.host = host->get<std::string>();
  auto ca = section->find("caFile");
  if (ca != section->end() && ca->is_string()) settings.ca_file = ca->get<std::string>();
  return settings;
}

// A missing or unreadable file looks the same to the caller as one without usable settings: the
// check answers that no server is configured.
std::optional<UpdateSettings> configured_update_settings() {
  auto text = read_regular_file(platform::executable_dir() / "app-params.json");
  if (!text) return std::nullopt;
  return parse_update_settings(*text);
}

// "version" is required and must be a string. The platform keys are optional, and null counts as
// absent, but another type fails the whole manifest. Unknown keys are ignored.
Result<UpdateInfo> parse_update_manifest(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return make_error("error decoding response body: expected JSON");
  if (!doc.is_object()) return make_error("error decoding response body: expected an object");
  UpdateInfo info;
  auto version = doc.find("version");
  if (version == doc.end())
    return make_error("error decoding response body: missing field `version`");
  if (!version->is_string()) {
    return make_error(
        "error decoding response body: invalid type for `version`, expected a string");
  }
  info.version = version->get<std::string>();
  // Pairs each key with the field it fills, so both keys go through the same checks.
  for (auto [key, slot] : {std::pair{"windows", &info.windows}, std::pair{"macos", &info.macos}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return make_error(std::string("error decoding response body: invalid type for `") + key +
                        "`, expected a string");
    }
    *slot = it->get<std::string>();
  }
  return info;
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>".
std::string http_status_text(long code) {
  static const std::pair<long, const char*> kReasons[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {204, "No Content"},
                                                          {206, "Partial Content"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (const auto& [known, reason] : kReasons)
    if (known == code) return std::to_string(code) + " " + reason;
  return std::to_string(code) + " <unknown status code>";
}

Result<UpdateInfo> fetch_update_info(const UpdateSettings& settings) {
  // The host is pasted into the URL below, so its form has to be checked before that.
  if (!is_valid_host(settings.host)) {
    return make_error("Update server setting is not valid: " + to_valid_utf8(settings.host));
  }
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return make_error("Update check failed: the HTTP client could not be created");
  std::string url = "https://" + settings.host + kManifestPath;
  Body body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, and this holds them to HTTPS as well; the setting above covers the
  // first request.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replaces curl's default CA file; without the setting the default stays in force.
  if (!settings.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  // Keeps curl from using signals for timeouts, which matters in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // Must come before the test of rc: stopping an oversized body also makes rc an error, and the
  // general message would hide the cause.
  if (body.too_large) {
    return make_error("Update check failed: the manifest is larger than 64 KiB");
  }
  if (rc != CURLE_OK) {
    // curl does not fill the buffer for every error, so the generic text of the code stands in
    // when it is empty.
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return make_error("Update check failed: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error page is still a successful transfer for curl, so the status needs its own test
  // before the body is parsed.
  if (status < 200 || status > 299) {
    return make_error("Update check failed: HTTP " + http_status_text(status));
  }
  return parse_update_manifest(body.text);
}

// Splits at the dots and drops pieces that are not numbers instead of counting them as 0: "1.4.2"
// gives 1, 4, 2 and "1.x.3" gives 1, 3. An empty text gives an empty list.
std::vector<std::uint32_t> version_numbers(std::string_view version) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    size_t dot = version.find('.');
    if (auto n = read_u32(version.substr(0, dot))) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

// Compares number by number and the first difference decides, so 1.10 is newer than 1.9. Missing
// places count as 0, which makes 1.2 and 1.2.0 equal and neither newer.
bool is_newer_version(std::string_view offered, std::string_view running) {
  auto remote = version_numbers(offered);
  auto local = version_numbers(running);
  for (size_t i = 0; i < std::max(remote.size(), local.size()); ++i) {
    std::uint32_t r = i < remote.size() ? remote[i] : 0;
    std::uint32_t l = i < local.size() ? local[i] : 0;
    if (r != l) return r > l;
  }
  return false;
}

std::filesystem::path update_log_path() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only as an absolute path; unset, empty or relative values fall back to /tmp.
  std::filesystem::path folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  return folder / kLogName;
}

// Reports the first line that tells an outcome, then deletes the log so that it is not reported
// again at the next check. A log without such a line, or not in UTF-8, is left in place silently.
void report_previous_update() {
  auto path = update_log_path();
  auto text = read_regular_file(path);
  if (!text || !is_valid_utf8(*text)) return;
  for_each_line(*text, [&path](std::string_view line) {
    if (line.find("successfully") == std::string_view::npos &&
        line.find("ERROR:") == std::string_view::npos) {
      // True asks for_each_line for the next line; the false below ends the walk after the first
      // match.
      return true;
    }
    emit_console_log("UPDATE: " + std::string(line));
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing. `line` points into the text in
    // memory, not into the file.
    std::filesystem::remove(path, ec);
    return false;
  });
}

Result<nlohmann::ordered_json> check_for_update_with(
    const std::optional<UpdateSettings>& settings) {
  // Comes before the settings test, so the outcome of an earlier update is shown even when no
  // server is configured.
  report_previous_update();
  if (!settings) return make_error("Update server is not configured.");
  auto info = fetch_update_info(*settings);
  if (!info.ok()) return make_error(info.error());
  // A null reply means the check worked and found nothing newer, as distinct from an error.
  if (!is_newer_version(info->version)) return nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["has_update"] = true;
  status["version"] = to_valid_utf8(info->version);
  status["file_name"] = to_valid_utf8(info->windows.value_or(kDefaultFileName));
  // Dumping and parsing again turns the ordered object into a plain json value for the event.
  // dump() throws on malformed UTF-8, so the manifest's texts are converted above.
  event_sink().emit("update_status", nlohmann::json::parse(status.dump()));
  return status;
}

// Reads the settings afresh on each call, so an edited settings file takes effect at the next
// check.
Result<nlohmann::ordered_json> check_for_update_command() {
  return check_for_update_with(configured_update_settings());
}

}  // namespace kel::tools
