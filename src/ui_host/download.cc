/*
 * Sends a file or a folder below a confined root as a complete HTTP response, pushed piece by
 * piece into a sink that can stop the transfer by returning false. A regular file goes out with
 * its length announced first, while a folder is walked recursively and turned into a ZIP during
 * sending, so neither is held in memory whole. Separately, a mutex-guarded table issues random
 * tickets, each bound to a root and relative path and redeemable once before it expires. Errors
 * travel as strings, where empty means success.
 */
#include "ui_host/download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "http/http_message.h"
#include "platform/confined_root.h"
#include "shared/zip_writer.h"

namespace kel::ui_host {

using platform::ConfinedEntry;
using platform::ConfinedRoot;
using platform::ConfinedStat;
using platform::UniqueFd;
namespace {

namespace fs = std::filesystem;
using http::http_response;
using http::http_response_head;

constexpr std::size_t kChunk = 64 * 1024;

// Decodes each character instead of only matching byte patterns, because some well-formed patterns
// are still invalid. For example C3 A9 starts with cp = 3 and becomes (3 << 6) | 0x29 = 0xE9.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = c;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The loop condition keeps i below the size, so this unsigned subtraction cannot wrap.
    if (s.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 80 would decode to 0.
    // Two-byte overlong forms need no test here, since lead bytes C0 and C1 were refused above.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += extra + 1;
  }
  return true;
}

// Shared by the refusals sent before a 200 head, so a missing item and one of an unsupported type
// look the same to the client.
std::string not_found() {
  return http_response(404, "application/json",
                       "\"The item is no longer there.\"", {"Cache-Control: no-store"});
}

std::string last_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// One folder's archive: its walk over the tree, written through the shared ZIP writer.
struct FolderZip {
  // Both pointers are borrowed and must outlive the walk.
  const ConfinedRoot* tree = nullptr;
  ZipWriter* zip = nullptr;

  std::string entry(const std::string& name, bool folder, const ConfinedStat& st) {
    if (zip->begin_entry(name, folder, folder ? 0 : st.size, st.modified_sec, st.modified_nsec) !=
        ZipStep::ok)
      return zip->error_text();
    return {};
  }

  std::string file(const std::string& rel, const std::string& name) {
    UniqueFd in;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; reads of regular files
    // are unaffected.
    if (tree->open_at(rel, O_RDONLY | O_NONBLOCK, in)) return {};  // gone meanwhile: left out
    // Type and size come from the open descriptor, not from the earlier listing, so they describe
    // the very file that is read below.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    ConfinedStat cs;
    cs.size = static_cast<std::uint64_t>(st.st_size);
    cs.modified_sec = st.st_mtim.tv_sec;
    cs.modified_nsec = st.st_mtim.tv_nsec;
    if (auto e = entry(name, false, cs); !e.empty()) return e;
    // Exactly the size announced in the header: a file that changes meanwhile cannot make the
    // archive inconsistent, only its own entry short, which fails the download.
    std::vector<char> buf(kChunk);
    std::uint64_t left = cs.size;
    while (left > 0) {
      // Capping the read at what is left ignores data appended meanwhile. A size of 150000 is read
      // in at most 65536, 65536 and 18928 bytes, though a read may return less.
      ssize_t n = ::read(in.get(), buf.data(), std::min<std::uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "The file " + rel + " became shorter while it was being sent.";
      if (zip->write(buf.data(), static_cast<std::size_t>(n)) != ZipStep::ok)
        return zip->error_text();
      left -= static_cast<std::uint64_t>(n);
    }
    if (zip->finish_entry() != ZipStep::ok) return zip->error_text();
    return {};
  }

  // Writes the folder's own entry before its children, so an empty folder still appears. rel is
  // the path in the tree and name the path in the archive: with rel "" and name "photos", child
  // a.txt is opened as "a.txt" but stored as "photos/a.txt".
  std::string folder(const std::string& rel, const std::string& name) {
    ConfinedStat st;
    if (tree->stat(rel, st)) return {};
    if (auto e = entry(name + "/", true, st); !e.empty()) return e;
    if (zip->finish_entry() != ZipStep::ok) return zip->error_text();
    std::vector<ConfinedEntry> entries;
    if (tree->list(rel, entries)) return {};
    for (const auto& entry : entries) {
      const std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
      const std::string child_name = name + "/" + entry.name;
      std::string e;
      // A folder reached through a link is not descended into, otherwise a link to a parent could
      // recurse without end.
      if (entry.stat.folder && !entry.link) {
        e = folder(child_rel, child_name);
      } else if (entry.stat.regular) {
        e = file(child_rel, child_name);
      }
      if (!e.empty()) return e;
    }
    return {};
  }
};

}  // namespace

// Returns two hex digits per byte, or an empty string if the random source fails. The loop is
// needed because getrandom may deliver fewer bytes than requested.
std::string random_hex(std::size_t bytes_wanted) {
  std::vector<unsigned char> bytes(bytes_wanted);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

DownloadTickets::DownloadTickets(Clock clock, std::chrono::seconds lifetime)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      lifetime_(lifetime) {}

std::string DownloadTickets::issue(fs::path root, std::string rel) {
  std::string ticket = random_hex(24);
  if (ticket.empty()) return {};
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Purging here keeps tickets that were never redeemed from piling up.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expires <= now; });
  tickets_[ticket] = Entry{{std::move(root), std::move(rel)}, now + lifetime_};
  return ticket;
}

std::optional<DownloadTickets::Bound> DownloadTickets::take(std::string_view ticket) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  // Erased before the expiry test and under the same lock as the lookup, so a ticket works once
  // even when two callers race, and an expired one is dropped too. Expiry is exclusive: issued at
  // second 100 with a lifetime of 60, it fails at 160.
  tickets_.erase(it);
  if (entry.expires <= clock_()) return std::nullopt;
  return std::move(entry.bound);
}

// Builds an ASCII fallback name plus, for valid UTF-8, an exact percent-encoded one. "é.txt" gives
// filename="_.txt" and filename*=UTF-8''%C3%A9.txt. Replacing quotes, backslashes and control
// characters keeps a name from ending the quoted value or the header line.
std::string content_disposition(std::string_view name) {
  std::string ascii;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // Continuation bytes of one character collapse into the stand-in of its lead byte.
    if ((c & 0xc0) == 0x80) continue;
    ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%' || c == ';') ? '_' : ch;
  }
  if (ascii.empty()) ascii = "download";
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (is_utf8(name)) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
      if (plain) {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

// Puts everything under one folder named top. On an error close() is skipped, leaving the archive
// unfinished, which the caller relies on to signal failure.
std::string write_folder_zip(const ConfinedRoot& tree, std::string_view top,
                             const DownloadSink& sink) {
  ZipWriter zip(sink);
  if (!zip.open()) return zip.error_text();
  FolderZip w{&tree, &zip};
  if (auto e = w.folder("", std::string(top)); !e.empty()) return e;
  if (!zip.close()) return zip.error_text();
  return {};
}

void write_download_response(const fs::path& root, std::string_view rel_view,
                             const DownloadSink& sink) {
  const std::string rel(rel_view);
  std::string error;
  auto confined = ConfinedRoot::open(root, error);
  ConfinedStat st;
  // An empty rel is refused, so the root itself cannot be downloaded.
  if (!confined || rel.empty() || confined->stat(rel, st)) {
    sink(not_found());
    return;
  }
  const std::string name = last_name(rel);
  if (st.regular) {
    UniqueFd in;
    struct stat fst {};
    // The path may have changed since the stat above, so the opened descriptor is checked again
    // and supplies the announced length.
    if (confined->open_at(rel, O_RDONLY | O_NONBLOCK, in) || ::fstat(in.get(), &fst) != 0 ||
        !S_ISREG(fst.st_mode)) {
      sink(not_found());
      return;
    }
    if (!sink(http_response_head(200, "application/octet-stream",
                                 static_cast<std::size_t>(fst.st_size),
                                 {"Content-Disposition: " + content_disposition(name),
                                  "Cache-Control: no-store"}))) {
      return;
    }
    std::vector<char> buf(kChunk);
    off_t left = fst.st_size;
    while (left > 0) {
      ssize_t n = ::read(in.get(), buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // shorter than announced: the client sees the response incomplete
      if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
      left -= n;
    }
    return;
  }
  if (!st.folder) {
    sink(not_found());
    return;
  }
  // The folder is resolved beneath the root, then opened as the archive's own root; the two must
  // be the same folder, or a swap in between could lead the archive out of the root.
  UniqueFd beneath, own;
  struct stat a {}, b {};
  std::string open_error;
  auto tree_root = fs::path(root) / rel;
  auto tree = ConfinedRoot::open(tree_root, open_error);
  // Inode numbers are unique only within a device, hence the comparison of both. Holding the two
  // descriptors open keeps an inode from being reused between the fstat calls.
  if (confined->open_at(rel, O_PATH | O_DIRECTORY, beneath) || !tree ||
      tree->open_at("", O_PATH | O_DIRECTORY, own) || ::fstat(beneath.get(), &a) != 0 ||
      ::fstat(own.get(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    sink(not_found());
    return;
  }
  // The archive's size is unknown before the walk, so no Content-Length is sent and closing the
  // connection marks the end of the body.
  if (!sink("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Disposition: " +
            content_disposition(name + ".zip") +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n\r\n")) {
    return;
  }
  // A failure midway can only cut the stream short; the unfinished archive tells the client.
  (void)write_folder_zip(*tree, name, sink);
}

}  // namespace kel::ui_host
