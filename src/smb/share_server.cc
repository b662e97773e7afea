/*
 * Answers one HTTP request per connection with a small WebDAV subset. serve_share_connection reads
 * the head, then checks the sign-in, the method and the read-only setting, and only after that
 * opens the root and resolves the path. The handler for the method does its file work through that
 * confined root. Handlers also deal with the request's body, by draining it or, for PUT, by
 * storing it. File and folder calls return something true on failure, so an "if" around them is
 * the error branch.
 */
#include "smb/share_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "server_core/http_listener.h"
#include "server_core/shared_path.h"
#include "server_core/sign_in.h"
#include "shared/exclusion_match.h"
#include "webdav/basic_sign_in.h"
#include "webdav/dav_files.h"
#include "webdav/dav_text.h"
#include "webdav/multistatus.h"

namespace kel::smb {
namespace {

using platform::ConfinedRoot;
using platform::ConfinedStat;
using server::PathTag;
using server::SharedPath;

// Replies whose every byte is fixed; the end of the connection ends them.
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr std::string_view kCreated = "HTTP/1.1 201 Created\r\n\r\n";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr std::string_view kConflict = "HTTP/1.1 409 Conflict\r\n\r\n";
constexpr std::string_view kServerError = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
// MKCOL's answer for the root or for a folder that is already there. kOtherMethod has the same
// status but goes to methods the server does not know, and lists the known ones.
constexpr std::string_view kFolderExists = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
constexpr std::string_view kReadOnly = "HTTP/1.1 403 Forbidden\r\n\r\nServer is read-only";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"kelVORANT\"\r\n\r\n";
constexpr std::string_view kOtherMethod =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, HEAD, GET, PUT, DELETE, MKCOL, "
    "PROPFIND\r\n\r\n";

constexpr const char* kPageStyle =
    "body{font-family:Arial,sans-serif;margin:20px}table{border-collapse:collapse}th,td{padding:"
    "4px 8px;text-align:left}a{text-decoration:none;color:#0066cc}";

// What a handler needs to answer: the connection and the request head. Both are references, so a
// Call must not outlive the function that read the head.
struct Call {
  http::Transport& transport;
  http::HeadOutcome& head;

  void fixed(std::string_view bytes) { http::write_fixed(transport, bytes); }
  // For refusals made before the body was read. When the body cannot be drained, nothing is sent
  // at all.
  void fixed_dropping_body(std::string_view bytes) {
    if (webdav::drain_small_body(transport, head)) fixed(bytes);
  }
};

std::string encode_name(std::string_view name) {
  // The first character of the encoded path is cut off, because the caller puts the name behind a
  // folder's href.
  return webdav::encode_href(name, false).substr(1);
}

std::string folder_size_text(std::uint64_t bytes) {
  // An empty file shows the same dash as a folder.
  if (bytes == 0) return "-";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Sizes under 1024 stay whole numbers, such as "1023 B"; 1536 is divided once and gives "1.5
  // KB". Rounding comes after the loop, so 1048575 shows as "1024.0 KB". The limit of five
  // divisions keeps the index inside kUnits.
  while (value >= 1024 && divisions < 5) {
    value /= 1024;
    ++divisions;
  }
  if (divisions == 0) return std::to_string(bytes) + " B";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[divisions]);
  return buffer;
}

std::vector<platform::ConfinedEntry> visible_members(const ConfinedRoot& root,
                                                     const std::string& rel) {
  std::vector<platform::ConfinedEntry> members;
  // A failed listing counts as an empty folder, so a caller that must tell the two apart has to
  // list the folder itself.
  if (root.list(rel, members)) members.clear();
  // Dot files, the program's working files and links that lead to neither a folder nor a regular
  // file are left out. The folder page and PROPFIND share this filter, so both show the same
  // members.
  std::erase_if(members, [](const platform::ConfinedEntry& e) {
    return e.name.front() == '.' || is_program_working_file(e.name) ||
           (e.link && !e.stat.folder && !e.stat.regular);
  });
  // Folders first, each group in the folder's own order.
  std::stable_partition(members.begin(), members.end(),
                        [](const platform::ConfinedEntry& e) { return e.stat.folder; });
  return members;
}

void serve_folder_page(Call& call, const ConfinedRoot& root, const SharedPath& path,
                       const std::string& target) {
  std::vector<platform::ConfinedEntry> probe;
  // This listing is only a test: visible_members would turn a failure into an empty page, and the
  // error status has to be chosen before any reply bytes go out.
  if (root.list(path.rel, probe)) return call.fixed(kServerError);
  const std::string title = escape_html(target);
  // The path is first percent-encoded for the URL and then escaped for the HTML attribute it
  // stands in.
  const std::string base = escape_html(webdav::encode_href(path.rel, true));
  std::string body = "<!DOCTYPE html><html><head><title>Index of " + title + "</title><style>" +
                     kPageStyle + "</style></head><body><h1>Index of " + title +
                     "</h1><table><tr><th>Name</th><th>Size</th><th>Modified</th></tr>";
  for (const auto& member : visible_members(root, path.rel)) {
    const std::string shown = escape_html(webdav::display_text(member.name));
    const std::string href = base + escape_html(encode_name(member.name));
    // The time is shown as plain seconds, with times before 1970 shown as 0.
    const std::string modified =
        std::to_string(member.stat.modified_sec < 0 ? 0 : member.stat.modified_sec);
    if (member.stat.folder) {
      body += "<tr><td><a href=\"" + href + "/\">" + shown + "/</a></td><td>-</td><td>" + modified +
              "</td></tr>";
    } else {
      body += "<tr><td><a href=\"" + href + "\">" + shown + "</a></td><td>" +
              folder_size_text(member.stat.size) + "</td><td>" + modified + "</td></tr>";
    }
  }
  body += "</table></body></html>";
  // The page is built whole in memory, which is how its exact length is known for the head.
  call.fixed("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
}

void serve_get(Call& call, const ConfinedRoot& root, const SharedPath& path, bool head_only) {
  if (!webdav::drain_small_body(call.transport, call.head)) return;
  ConfinedStat st;
  // A path that may not be read and a path that does not exist get the same 404, and the first is
  // never looked up.
  if (!path.readable() || root.stat(path.rel, st)) return call.fixed(kNotFound);
  if (st.folder) {
    if (head_only)
      return call.fixed(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n");
    return serve_folder_page(call, root, path, call.head.request.target);
  }
  platform::UniqueFd fd;
  if (webdav::open_regular_file(root, path.rel, fd, st)) return call.fixed(kNotFound);
  // Content-Length and the send_file call below use the same st.size, so the head promises as many
  // bytes as are asked for.
  std::string reply_head =
      "HTTP/1.1 200 OK\r\nContent-Type: " + share_content_type(webdav::last_name(path.rel)) +
      "\r\nContent-Length: " + std::to_string(st.size) + "\r\n";
  if (head_only) return call.fixed(reply_head + "\r\n");
  if (!http::write_fixed(call.transport, reply_head + "Accept-Ranges: bytes\r\n\r\n")) return;
  // The head has already gone out, so a failure in sending can no longer become an error reply. An
  // empty file needs no send.
  if (st.size > 0) call.transport.send_file(fd.get(), 0, st.size, http::Limits{}.idle_time);
}

void serve_mkcol(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  if (!webdav::drain_small_body(call.transport, call.head)) return;
  // Tested before writable(), so the root gets the answer for an existing folder whatever
  // writable() says of it.
  if (path.tag == PathTag::kRoot) return call.fixed(kFolderExists);
  if (!path.writable()) return call.fixed(kForbidden);
  ConfinedStat st;
  // A stat that succeeds means the name is taken: a folder gives 405, anything else 500. A stat
  // that fails is taken to mean that the name is free.
  if (!root.stat(path.rel, st)) return call.fixed(st.folder ? kFolderExists : kServerError);
  // With true the last part of the path is made as well as its parents; PUT passes false, because
  // there the last part is the file.
  if (webdav::make_folders(root, path.rel, true)) return call.fixed(kServerError);
  call.fixed(kCreated);
}

void serve_put(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  // Until store_upload runs the body is still unread, so the refusals up to that point drain it.
  // The replies after it are sent directly.
  if (!path.writable()) return call.fixed_dropping_body(kForbidden);
  if (webdav::make_folders(root, path.rel, false)) return call.fixed_dropping_body(kConflict);
  int body_status = 0;
  // Each stored upload is answered 201, with no separate answer for a file that was there before.
  // A lost body ends the request without a reply.
  switch (webdav::store_upload(root, path.rel, call.transport, call.head, body_status)) {
    case webdav::UploadOutcome::kStored:
      return call.fixed(kCreated);
    case webdav::UploadOutcome::kBodyRefused:
      return call.fixed(kBadRequest);
    case webdav::UploadOutcome::kBodyLost:
      return;
    case webdav::UploadOutcome::kWriteFailed:
      return call.fixed(kServerError);
  }
}

void serve_delete(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  // Apart from the lookup below, this is the only test here before remove_tree, so it must also be
  // what keeps the root from being deleted.
  if (!path.writable()) return call.fixed_dropping_body(kForbidden);
  ConfinedStat st;
  if (root.stat(path.rel, st)) return call.fixed_dropping_body(kNotFound);
  // The argument is evaluated first, so the tree is removed before the body is drained. The
  // removal stands even if the drain fails and no reply goes out.
  call.fixed_dropping_body(root.remove_tree(path.rel) ? kServerError : kNoContent);
}

// The request's depth is not consulted: the answer is the item itself and, for a folder, its
// direct members.
void serve_propfind(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  if (!webdav::drain_small_body(call.transport, call.head)) return;
  ConfinedStat st;
  if (!path.readable() || root.stat(path.rel, st)) return call.fixed(kNotFound);
  // From here on the status is fixed at 207. If the folder cannot be listed, the reply holds the
  // folder's own entry alone.
  if (!http::write_fixed(call.transport,
                         "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; "
                         "charset=utf-8\r\nDAV: 1\r\nTransfer-Encoding: chunked\r\n\r\n"))
    return;
  // The head announces a chunked body but this passes pieces on as they are, so the chunk framing
  // has to come from MultistatusWriter.
  const std::function<bool(std::string_view)> write = [&](std::string_view piece) {
    return http::write_fixed(call.transport, piece);
  };
  webdav::MultistatusWriter out(write);
  out.add(webdav::prop_entry(path.rel, st), webdav::PropStyle::kShare);
  if (st.folder) {
    for (const auto& member : visible_members(root, path.rel))
      out.add(webdav::prop_entry(webdav::child_rel(path.rel, member.name), member.stat),
              webdav::PropStyle::kShare);
  }
  out.finish();
}

}  // namespace

std::string share_content_type(std::string_view name) {
  // The last dot counts: "a.tar.gz" is looked up as "gz". A name that ends in a dot gives an empty
  // extension, which matches no row.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The cast matters because tolower is undefined for negative values, which bytes above 127 can
  // be in a plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr const char* kWord =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  static constexpr const char* kSheet =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  static constexpr const char* kSlides =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"tar", "application/gzip"},
      {"gz", "application/gzip"},
      {"gzip", "application/gzip"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"doc", kWord},
      {"docx", kWord},
      {"xls", kSheet},
      {"xlsx", kSheet},
      {"ppt", kSlides},
      {"pptx", kSlides}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

std::string escape_html(std::string_view text) { return webdav::escape_markup(text, "&#39;"); }

void serve_share_connection(webdav::ServedFolder& folder, http::Transport& transport,
                            const std::string& peer) {
  http::HeadOutcome head = server::read_lan_request_head(transport);
  if (head.kind == http::HeadOutcome::kClosed) return;
  Call call{transport, head};
  // This refusal goes out without draining a body, unlike the later ones.
  if (head.kind == http::HeadOutcome::kReply) return call.fixed(kBadRequest);
  const std::string& method = head.request.method;
  // One copy serves the sign-in, the OPTIONS answer and the read-only test, so a settings change
  // cannot split a single request.
  const server::ServerConfig settings = folder.settings();
  // Sign-in comes before the method and the path are looked at, so even OPTIONS needs it and a
  // refused client learns nothing about what exists.
  switch (webdav::check_basic_sign_in(settings, head.request, peer)) {
    case webdav::BasicSignIn::kAllowed:
      break;
    case webdav::BasicSignIn::kRefused:
      return call.fixed_dropping_body(kUnauthorized);
    case webdav::BasicSignIn::kThrottled:
      return call.fixed_dropping_body(std::string("HTTP/1.1 429 Too Many Requests\r\n\r\n") +
                                      server::kTooManySignInAttempts);
  }
  const bool writing = method == "PUT" || method == "DELETE" || method == "MKCOL";
  if (!writing && method != "OPTIONS" && method != "HEAD" && method != "GET" &&
      method != "PROPFIND")
    return call.fixed_dropping_body(kOtherMethod);
  // Answered before the root is opened, so it works even when the shared folder is unavailable.
  if (method == "OPTIONS") {
    return call.fixed_dropping_body(std::string("HTTP/1.1 200 OK\r\nAllow: ") +
                                    (settings.read_only
                                         ? "OPTIONS, HEAD, GET, PROPFIND"
                                         : "OPTIONS, HEAD, GET, PUT, DELETE, MKCOL, PROPFIND") +
                                    "\r\nDAV: 1\r\nMS-Author-Via: DAV\r\n\r\n");
  }
  // An unknown method was already refused above, so on a read-only share it still gets 405 and not
  // this 403.
  if (writing && settings.read_only) return call.fixed_dropping_body(kReadOnly);

  auto root = folder.root();
  if (!root) return call.fixed_dropping_body(kNotFound);
  const SharedPath path = server::resolve_share_path(head.request.path, *root);
  if (method == "GET" || method == "HEAD") return serve_get(call, *root, path, method == "HEAD");
  if (method == "MKCOL") return serve_mkcol(call, *root, path);
  if (method == "PUT") return serve_put(call, *root, path);
  if (method == "DELETE") return serve_delete(call, *root, path);
  // Only PROPFIND can arrive here. A new method has to be added to the test above as well as to
  // this chain, or it would be served as PROPFIND.
  serve_propfind(call, *root, path);
}

}  // namespace kel::smb
