/*
 * Answers one WebDAV request on a connection. serve_webdav_connection reads the head, checks the
 * sign-in, the method and the read-only setting, answers the methods that need no folder, then
 * resolves the path and hands over to the handler of the method. The handlers share a Call, which
 * carries the connection and the request. Each handler has to deal with the request body, by
 * draining, reading or storing it, before it replies. New content from PUT or a copy is built
 * beside its target and put in place when complete.
 */
#include "webdav/webdav_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "server_core/byte_range.h"
#include "server_core/http_listener.h"
#include "server_core/shared_path.h"
#include "server_core/sign_in.h"
#include "shared/exclusion_match.h"
#include "webdav/basic_sign_in.h"
#include "webdav/dav_files.h"
#include "webdav/dav_text.h"
#include "webdav/multistatus.h"

namespace kel::webdav {
namespace {

using http::HeaderList;
using platform::ConfinedRoot;
using platform::ConfinedStat;
using server::PathTag;
using server::SharedPath;

// The text sent to clients in the Allow header; it has to name the same methods as kMethods, which
// decides what is accepted.
constexpr char kAllow[] =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
constexpr std::string_view kFolderText = "Directory listing not implemented yet";
constexpr char kProppatchBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
    "<D:href>/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";

// LOCK, UNLOCK and PROPPATCH count as writing although their answers here change nothing on disk,
// so a read-only server refuses them with 403.
constexpr std::array<std::string_view, 8> kWritingMethods = {
    "PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK"};
// Names match exactly, so "get" is answered 405. A name added here also needs its own branch in
// serve_webdav_connection, or it is answered as PROPFIND.
constexpr std::array<std::string_view, 12> kMethods = {"OPTIONS",  "GET",       "HEAD", "PUT",
                                                       "DELETE",   "MKCOL",     "COPY", "MOVE",
                                                       "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

bool one_of(std::string_view method, const auto& list) {
  return std::find(list.begin(), list.end(), method) != list.end();
}

// Goes by the text after the last dot, in lower case: "Photo.JPG" gives "jpg" and so "image/jpeg".
// A name without a dot, or with an ending not in the table, gets the general binary type.
std::string webdav_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"css", "text/css"},        {"js", "application/javascript"},
      {"json", "application/json"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},   {"zip", "application/zip"}, {"tar", "application/gzip"},
      {"gz", "application/gzip"},   {"mp4", "video/mp4"},       {"mp3", "audio/mpeg"},
      {"txt", "text/plain"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// One request being answered.
struct Call {
  http::Transport& transport;
  http::HeadOutcome& head;
  // The same object as `head.request`, so a body read through `head` can be seen here, as
  // serve_mkcol needs.
  const http::HttpRequest& request;

  void reply(int status, std::string_view body, HeaderList headers = {},
             std::string_view reason = "") {
    // Added to whatever the caller passes, so replies with another content type call
    // write_response themselves.
    headers.emplace_back("Content-Type", "application/octet-stream");
    http::write_response(transport, status, reason, std::move(headers), body);
  }
  // Answers a request whose body the method does not use.
  void reply_dropping_body(int status, std::string_view body, HeaderList headers = {},
                           std::string_view reason = "") {
    // Nobody is left to answer when the drain fails.
    if (!drain_small_body(transport, head)) return;
    reply(status, body, std::move(headers), reason);
  }
};

// The relative path a Destination header names, or the status that refuses it: 400 when it is
// missing or malformed, 502 when it names another server (RFC 4918).
struct Destination {
  // 0 means that `path` can be used; otherwise the status to answer with.
  int status = 0;
  std::string path;
};

Destination parse_destination(const http::HttpRequest& request) {
  auto value = request.header("destination");
  if (!value || value->empty()) return {400, {}};
  std::string_view v = *value;
  std::string_view path = v;
  if (v.front() != '/') {
    auto scheme_end = v.find("://");
    if (scheme_end == std::string_view::npos) return {400, {}};
    std::string scheme(v.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = v.substr(scheme_end + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    std::string host = request.header("host").value_or("");
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    };
    // The authority is compared as text with its port, so "box:8080" and "box" count as different
    // servers. A request without a Host header matches no named host.
    if (scheme != "http" || !same(authority, host)) return {502, {}};
  }
  // The query is cut off before decoding, so a "%3F" inside a name becomes a question mark in the
  // name and does not end the path.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = http::percent_decode(path, false);
  if (!decoded) return {400, {}};
  return {0, std::move(*decoded)};
}

// Serves GET and HEAD along one path, so both send the same headers for a file.
void serve_get(Call& call, const ConfinedRoot& root, const SharedPath& path, bool head_only) {
  if (!drain_small_body(call.transport, call.head)) return;
  if (!path.readable()) return call.reply(404, "Not Found");
  platform::UniqueFd fd;
  ConfinedStat st;
  std::error_code ec = open_regular_file(root, path.rel, fd, st);
  // A folder gets a fixed text instead of a listing. The root gets it for whatever error its
  // opening gave, so it is never reported as not found here.
  if (ec.value() == EISDIR || (path.tag == PathTag::kRoot && ec)) {
    if (!head_only) return call.reply(200, kFolderText);
    // HEAD sends no body, so the length that GET would have is set by hand.
    return call.reply(200, "", {{"Content-Length", std::to_string(kFolderText.size())}});
  }
  if (ec) return call.reply(404, "Not Found");
  // The tag is made from the path, the size and the time down to nanoseconds, so a rewrite within
  // the same second can still change it. The same tag and date go to write_ranged_file below,
  // which keeps them equal to the headers sent.
  const std::string tag = server::entity_tag((root.path() / path.rel).generic_string(), st.size,
                                             st.modified_sec, st.modified_nsec);
  const std::string modified = server::http_date(st.modified_sec);
  HeaderList headers = {{"Content-Type", webdav_content_type(last_name(path.rel))},
                        {"Accept-Ranges", "bytes"},
                        {"ETag", tag},
                        {"Last-Modified", modified}};
  if (head_only) {
    headers.emplace_back("Content-Length", std::to_string(st.size));
    http::write_response(call.transport, 200, "", std::move(headers), "");
    return;
  }
  // `fd` stays the owner of the descriptor and closes it on return, so the file has to be sent
  // before this call ends.
  server::write_ranged_file(call.transport, call.request, std::move(headers), fd.get(), st.size,
                            tag, modified);
}

// The refusals before store_upload drop the body; once store_upload has run, the body has been
// dealt with and a plain reply is enough.
void serve_put(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  if (!path.writable()) return call.reply_dropping_body(403, "Forbidden");
  ConfinedStat st;
  // stat returns an error code, so a false result means that the entry exists.
  if (!root.stat(path.rel, st) && st.folder)
    return call.reply_dropping_body(405, "Method Not Allowed");
  ConfinedStat parent;
  // For "a.txt" the parent is "", the root itself.
  if (root.stat(parent_of(path.rel), parent) || !parent.folder)
    return call.reply_dropping_body(409, "Parent directory does not exist");
  int body_status = 0;
  switch (store_upload(root, path.rel, call.transport, call.head, body_status)) {
    case UploadOutcome::kStored:
      return call.reply(201, "Created");
    case UploadOutcome::kBodyRefused:
      return call.reply(body_status, "Bad request body");
    // The client is gone, so the connection ends without a reply.
    case UploadOutcome::kBodyLost:
      return;
    case UploadOutcome::kWriteFailed:
      return call.reply(500, "Failed to write file");
  }
}

void serve_delete(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  if (!path.writable()) return call.reply_dropping_body(403, "Forbidden");
  ConfinedStat st;
  // Looked up before the removal, both to tell a missing entry from a failed removal and because
  // the error text below needs to know whether it was a folder.
  if (root.stat(path.rel, st)) return call.reply_dropping_body(404, "Not Found");
  if (root.remove_tree(path.rel))
    return call.reply_dropping_body(
        500, st.folder ? "Failed to remove directory" : "Failed to remove file");
  // The body is dropped only now, so the entry is removed even if the client leaves before the
  // reply.
  call.reply_dropping_body(204, "");
}

void serve_mkcol(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  // Below zero the client is gone, above zero the value is the status to answer, and zero means
  // that the body was read.
  int body = http::read_small_body(call.transport, call.head);
  if (body < 0) return;
  if (body > 0) return call.reply(body, "Bad request body");
  // No kind of MKCOL body is understood, so one that has content is refused before anything is
  // created.
  if (!call.request.body.empty()) return call.reply(415, "Unsupported Media Type");
  // Tested ahead of writable(), so the root is reported as existing whatever writable() says of
  // it.
  if (path.tag == PathTag::kRoot) return call.reply(405, "Resource already exists");
  if (!path.writable()) return call.reply(403, "Forbidden");
  ConfinedStat st;
  if (!root.stat(path.rel, st)) return call.reply(405, "Resource already exists");
  ConfinedStat parent;
  if (root.stat(parent_of(path.rel), parent) || !parent.folder)
    return call.reply(409, "Parent directory does not exist");
  if (root.make_folder(path.rel)) return call.reply(500, "Failed to create directory");
  call.reply(201, "Created");
}

// Puts the entry built at `temp` in place of `dest`: renamed when `dest` is free, else swapped
// with it and the old entry removed, so `dest` is never missing or half-made.
std::error_code put_in_place(const ConfinedRoot& root, const std::string& temp,
                             const std::string& dest, bool dest_exists) {
  if (!dest_exists) return root.rename(temp, dest, true);
  // When the swap fails, `dest` is untouched and `temp` still holds the new entry, which the
  // caller removes. After a swap `temp` holds the old entry; failing to remove that is not
  // reported, as the new one is already in place.
  if (auto ec = root.exchange(temp, dest)) return ec;
  (void)root.remove_tree(temp);
  return {};
}

// Every check comes before the first change on disk. A move is then tried as one rename or swap; a
// copy, or a move between file systems, builds a full copy beside the destination and puts it in
// place.
void serve_copy_move(Call& call, const ConfinedRoot& root, const SharedPath& source, bool move) {
  if (!drain_small_body(call.transport, call.head)) return;
  Destination destination = parse_destination(call.request);
  if (destination.status == 502) return call.reply(502, "Bad Gateway", {}, "Bad Gateway");
  if (destination.status != 0) return call.reply(destination.status, "Bad Destination");
  if (source.tag == PathTag::kInvalid || source.tag == PathTag::kEscaped)
    return call.reply(403, "Forbidden");
  ConfinedStat source_st;
  // Only a path inside the share is looked up; for the root, `source_st` keeps its defaults.
  if (source.tag == PathTag::kInside && root.stat(source.rel, source_st))
    return call.reply(404, "Not Found");
  SharedPath dest = server::resolve_share_path(destination.path, root);
  // The source has to be writable as well, for COPY as for MOVE.
  if (!dest.writable() || !source.writable()) return call.reply(403, "Forbidden");
  // Into itself (it would nest until the disk is full), or over a folder that holds the source
  // (replacing it would remove the source first).
  if (same_or_below(dest.rel, source.rel) || same_or_below(source.rel, dest.rel))
    return call.reply(403, "Forbidden");
  ConfinedStat dest_st;
  const bool dest_exists = !root.stat(dest.rel, dest_st);
  auto overwrite = call.request.header("overwrite");
  // Without the header, or with another value, an existing destination is replaced.
  if (dest_exists && overwrite && (*overwrite == "F" || *overwrite == "f"))
    return call.reply(412, "Precondition Failed");
  ConfinedStat parent;
  if (root.stat(parent_of(dest.rel), parent) || !parent.folder) return call.reply(409, "Conflict");
  // Settled before the change, since afterwards the destination exists in both cases: 204 for
  // replaced, 201 for new.
  const int done = dest_exists ? 204 : 201;

  if (move) {
    // With an existing destination the two names are swapped in one step, so the old entry then
    // sits under the source's name and is removed there.
    std::error_code ec =
        dest_exists ? root.exchange(source.rel, dest.rel) : root.rename(source.rel, dest.rel, true);
    if (!ec) {
      if (dest_exists) (void)root.remove_tree(source.rel);  // now the old destination
      return call.reply(done, "");
    }
    // Any other error ends the move; only two different file systems lead on to the copy.
    if (ec.value() != EXDEV) return call.reply(500, "Failed to move resource");
    // Another file system inside the share: copy, put in place, then remove the source.
  }
  // A sibling of the destination, so the last step is a rename or swap within one folder and not a
  // second copy.
  const std::string temp = root.temp_sibling_name(dest.rel);
  auto depth = call.request.header("depth");
  // Depth 0 copies a folder without its contents. It is ignored for a move, which would otherwise
  // lose them when the source is removed.
  const bool shallow = !move && depth && *depth == "0";
  // A failed copy may leave part of a tree, so the temporary entry is removed before the reply.
  if (root.copy_entry(source.rel, temp, shallow)) {
    (void)root.remove_tree(temp);
    if (move) return call.reply(500, "Failed to move resource");
    return call.reply(500, source_st.folder ? "Failed to copy directory" : "Failed to copy file");
  }
  if (put_in_place(root, temp, dest.rel, dest_exists)) {
    (void)root.remove_tree(temp);
    return call.reply(500, move ? "Failed to move resource" : "Failed to copy file");
  }
  // The source goes last, once the full copy is in place. If its removal fails, the client gets
  // 500 although the destination already holds the new entry.
  if (move && root.remove_tree(source.rel)) return call.reply(500, "Failed to move resource");
  call.reply(done, "");
}

// Gives the number of levels listed below the entry. A missing header or "infinity" stops at two:
// on the root, "a" and "a/b" are listed but "a/b/c.txt" is not. A value other than "0" and
// "infinity" counts as one level.
int propfind_depth(const http::HttpRequest& request) {
  auto depth = request.header("depth");
  if (!depth || *depth == "infinity") return 2;
  return *depth == "0" ? 0 : 1;
}

// Members of `rel` that can be listed: a link that leads out of the share or nowhere is left
// out, as an entry that cannot be read.
std::vector<platform::ConfinedEntry> listable_members(const ConfinedRoot& root,
                                                      const std::string& rel) {
  std::vector<platform::ConfinedEntry> members;
  // A folder that cannot be read is listed as having no members, and the rest of the listing goes
  // on.
  if (root.list(rel, members)) members.clear();
  std::erase_if(members, [](const platform::ConfinedEntry& e) {
    return (e.link && !e.stat.folder && !e.stat.regular) || is_program_working_file(e.name);
  });
  return members;
}

// The request body is read but its content is not looked at: each entry gets the same set of
// properties whatever the client asked for.
void serve_propfind(Call& call, const ConfinedRoot& root, const SharedPath& path) {
  int body = http::read_small_body(call.transport, call.head);
  if (body < 0) return;
  if (body > 0) return call.reply(body, "Bad request body");
  ConfinedStat st;
  // The last point where an error status can be given, as 207 is sent before the members are read.
  if (!path.readable() || root.stat(path.rel, st)) return call.reply(404, "Not Found");
  const int depth = propfind_depth(call.request);
  HeaderList headers = {{"Content-Type", "application/xml; charset=utf-8"},
                        {"DAV", "1"},
                        {"Transfer-Encoding", "chunked"}};
  http::write_streamed_response(call.transport, 207, "", std::move(headers),
                                [&](const std::function<bool(std::string_view)>& write) {
                                  MultistatusWriter out(write);
                                  // The requested entry comes first, then each member, followed at
                                  // depth 2 by that member's own members.
                                  out.add(prop_entry(path.rel, st), PropStyle::kWebDav);
                                  if (st.folder && depth > 0) {
                                    for (const auto& member : listable_members(root, path.rel)) {
                                      const std::string rel = child_rel(path.rel, member.name);
                                      out.add(prop_entry(rel, member.stat), PropStyle::kWebDav);
                                      if (depth < 2 || !member.stat.folder) continue;
                                      // Each subfolder is read and written before the next one, so
                                      // no more than two member lists are in memory at once.
                                      for (const auto& inner : listable_members(root, rel))
                                        out.add(prop_entry(child_rel(rel, inner.name), inner.stat),
                                                PropStyle::kWebDav);
                                    }
                                  }
                                  // False tells the caller that the client left before the body
                                  // was complete.
                                  return out.finish();
                                });
}

}  // namespace

void serve_webdav_connection(ServedFolder& folder, http::Transport& transport,
                             const std::string& peer) {
  http::HeadOutcome head = server::read_lan_request_head(transport);
  if (head.kind == http::HeadOutcome::kClosed) return;
  // The head itself was refused, so there is no usable request and the reply is written without a
  // Call.
  if (head.kind == http::HeadOutcome::kReply) {
    http::write_response(transport, head.status, "", {{"Content-Type", "application/octet-stream"}},
                         http::reason_phrase(head.status));
    return;
  }
  Call call{transport, head, head.request};
  const std::string& method = head.request.method;
  // Read once for this request, so the sign-in and the read-only check go by the same settings.
  const server::ServerConfig settings = folder.settings();
  // Comes ahead of the method checks, so even OPTIONS or an unknown method is answered only after
  // the sign-in passes.
  switch (check_basic_sign_in(settings, head.request, peer)) {
    case BasicSignIn::kAllowed:
      break;
    case BasicSignIn::kRefused:
      return call.reply_dropping_body(401, "Unauthorized", {{"WWW-Authenticate", kBasicChallenge}});
    case BasicSignIn::kThrottled:
      return call.reply_dropping_body(429, server::kTooManySignInAttempts, {}, "Too Many Requests");
  }
  if (!one_of(method, kMethods)) return call.reply_dropping_body(405, "Method Not Allowed");
  if (settings.read_only && one_of(method, kWritingMethods))
    return call.reply_dropping_body(403, "Server is read-only");
  // This and the three methods after it are answered without opening the folder, so they work
  // while it is unavailable.
  if (method == "OPTIONS")
    return call.reply_dropping_body(200, "", {{"Allow", kAllow}, {"DAV", "1"}});
  // No lock is ever granted, which agrees with the "DAV: 1" header, the class without locking;
  // UNLOCK therefore has nothing to release and just succeeds.
  if (method == "LOCK") return call.reply_dropping_body(423, "Locked");
  if (method == "UNLOCK") return call.reply_dropping_body(204, "");
  if (method == "PROPPATCH") {
    if (!drain_small_body(transport, head)) return;
    http::write_response(transport, 207, "",
                         {{"Content-Type", "application/xml; charset=utf-8"}, {"DAV", "1"}},
                         kProppatchBody);
    return;
  }

  // This reference keeps the open folder alive until the handler returns.
  auto root = folder.root();
  if (!root) return call.reply_dropping_body(404, "Not Found");
  const SharedPath path = server::resolve_share_path(head.request.path, *root);
  if (method == "GET" || method == "HEAD") return serve_get(call, *root, path, method == "HEAD");
  if (method == "PUT") return serve_put(call, *root, path);
  if (method == "DELETE") return serve_delete(call, *root, path);
  if (method == "MKCOL") return serve_mkcol(call, *root, path);
  if (method == "COPY" || method == "MOVE")
    return serve_copy_move(call, *root, path, method == "MOVE");
  // PROPFIND is the one accepted method left, as the others have returned above.
  serve_propfind(call, *root, path);
}

}  // namespace kel::webdav
