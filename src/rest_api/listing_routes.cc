/*
 * Builds the JSON for a folder listing and for a search. Both take a BuildSlot first, open the
 * root and resolve the client's path against it, then collect FileEntry values from the index or,
 * when it cannot answer, from the disk. The entries are written by the same JsonWriter helpers. A
 * listing reports full paths and answers a bad path with not found; a search reports paths
 * relative to the root and answers a bad scope with an empty success.
 */
#include "rest_api/listing_routes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <semaphore>

#include "index_store/dirty_queue.h"
#include "index_store/folder_listing.h"
#include "index_store/index_search.h"
#include "rest_api/mime_types.h"
#include "rest_api/rest_instance.h"
#include "server_core/shared_path.h"
#include "shared/central_log.h"
#include "shared/exclusion_match.h"
#include "shared/json_writer.h"
#include "shared/utf8.h"

namespace kel::rest {
namespace {

// The cast to unsigned char in the lambda is needed because std::tolower is undefined for negative
// values, which bytes above 127 would be where char is signed.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The query must already be lower case; only the name is lowered here. A match may lie anywhere in
// the name, so "port" finds "Report.pdf".
bool name_matches(std::string_view name, const std::string& lowered_query) {
  return lowered_query.empty() || ascii_lower(name).find(lowered_query) != std::string::npos;
}

// The index keeps minutes while entries carry seconds: minute 2 becomes 120. Values whose product
// would overflow are pinned to the nearest limit, since signed overflow is undefined.
std::int64_t minute_to_seconds(std::int64_t minute) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 60;
  if (minute > kMax) return std::numeric_limits<std::int64_t>::max();
  if (minute < kMin) return std::numeric_limits<std::int64_t>::min();
  return minute * 60;
}

// An empty `a` stands for the root, so its children get "name" and not "/name".
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// The entry's own metadata as a listing reports it: a link is never a folder and reports no size.
FileEntry entry_from_disk(std::string path, const platform::ConfinedEntry& e) {
  FileEntry f;
  f.mime = std::string(mime_for_download(e.name));
  f.path = std::move(path);
  f.is_dir = e.stat.folder && !e.link;
  f.size = (e.stat.regular && !e.link) ? e.stat.size : 0;
  // Times before 1970 are reported as 0.
  f.mtime = std::max<std::int64_t>(e.stat.modified_sec, 0);
  return f;
}

// Replies are written directly, keys in byte order: a listing of a large folder is the hottest
// reply of the server. Names that are not UTF-8 are shown with U+FFFD.
void write_entry(JsonWriter& w, const FileEntry& e) {
  w.begin_object();
  // The attributes array is always empty and the hash always null; they keep the object's shape
  // the same for each entry.
  w.key("attributes");
  w.begin_array();
  w.end_array();
  w.key("hash");
  w.null();
  w.key("is_dir");
  w.boolean(e.is_dir);
  w.key("mime");
  w.string(e.mime);
  w.key("mtime");
  w.number(e.mtime);
  w.key("path");
  w.string(is_valid_utf8(e.path) ? e.path : to_valid_utf8(e.path));
  w.key("size");
  w.number(e.size);
  w.end_object();
}

// Writes at most `count` entries beginning at `from`. With 250 entries, from 200 and count 100 the
// loop stops at the end after 50; a `from` beyond the end gives an empty array.
void write_entries(JsonWriter& w, const std::vector<FileEntry>& entries, std::size_t from = 0,
                   std::size_t count = std::numeric_limits<std::size_t>::max()) {
  w.begin_array();
  for (std::size_t i = from; i < entries.size() && count > 0; ++i, --count)
    write_entry(w, entries[i]);
  w.end_array();
}

// Missing, empty, partly numeric or out-of-range text gives nothing, which passes_filter treats as
// no bound. std::from_chars accepts "-" but not "+", so one leading plus is removed first: "+60"
// gives 60 and "60s" gives nothing.
std::optional<std::int64_t> parse_signed(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Anything but a complete number in range gives the fallback: "25" gives 25, while "-1", "2x" and
// an empty value do not. Zero is a valid value and is kept.
std::uint64_t parse_unsigned(const std::optional<std::string>& text, std::uint64_t fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view s = *text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return fallback;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return value;
}

// Puts a backslash before quotes and backslashes, so the end of the quoted text stays clear in the
// log. Other characters pass unchanged.
std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The search's walk of the disk: pre-order, siblings in the folder's order, names that begin
// with "." left out with everything below them, links never entered. It stops at `cap` matches
// and when the client has gone.
struct Walk {
  // These three are references, so a Walk must not outlive the root, filter and request it was
  // built from.
  const platform::ConfinedRoot& root;
  const SearchFilter& filter;
  const RestRequest& request;
  std::uint64_t cap;
  std::vector<FileEntry> matches;
  // Set when the cap ended the walk; the matches found so far are still used.
  bool capped = false;
  // Set when the client left; the caller then drops the matches.
  bool abandoned = false;

  // Keeps its own stack of open folders instead of recursing, so a deep tree does not use up the
  // thread's stack. Each frame remembers the next entry to visit, which lets the walk resume a
  // folder after finishing a subfolder.
  void run(const std::string& start) {
    struct Frame {
      std::string rel;
      std::vector<platform::ConfinedEntry> entries;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](const std::string& rel) {
      // Checked once for each folder entered, before the cost of listing it.
      if (request.client_gone()) {
        abandoned = true;
        return;
      }
      Frame f{rel, {}, 0};
      if (root.list(rel, f.entries)) return;  // unreadable folders contribute nothing
      stack.push_back(std::move(f));
    };
    enter(start);
    while (!stack.empty() && !abandoned) {
      Frame& top = stack.back();
      if (top.next >= top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const platform::ConfinedEntry& e = top.entries[top.next++];
      if (e.name.starts_with('.')) continue;
      const std::string rel = join(top.rel, e.name);
      FileEntry f = entry_from_disk(rel, e);
      if (name_matches(e.name, filter.query) && passes_filter(f, e.name, filter)) {
        matches.push_back(std::move(f));
        // The test follows the insertion, so the walk stops on the match that fills the cap, even
        // if no further match exists.
        if (matches.size() >= cap) {
          capped = true;
          return;
        }
      }
      // Entering must stay the last use of `top` and `e`: push_back may move the stack's frames
      // and leave both references dangling. `rel` is a separate string for the same reason. A
      // folder is entered whether or not it matched.
      if (e.stat.folder && !e.link) enter(rel);
    }
  }
};

// A listing of a large folder holds its rows, entries and reply text (a few MiB for 10,000
// entries) until it is sent; at most four are built at once, so sixty-four clients asking for one
// large folder cannot make the process hold sixty-four copies. The others wait their turn.
class BuildSlot {
 public:
  // Blocks until one of the four slots is free; the destructor gives it back on every way out of
  // the route, including early returns and exceptions. Copying is disabled because a copy would
  // release a slot it had not taken.
  BuildSlot() { slots().acquire(); }
  ~BuildSlot() { slots().release(); }
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;

 private:
  // One semaphore serves all BuildSlot objects, so listings and searches share the same four
  // slots.
  static std::counting_semaphore<4>& slots() {
    static std::counting_semaphore<4> s(4);
    return s;
  }
};

RestReply empty_search_reply() {
  return json_text_reply(200, R"({"status":"ok","query":"","files":[],"total":0})");
}

}  // namespace

std::string serialize_file_entries(const std::vector<FileEntry>& entries) {
  JsonWriter w(false);
  write_entries(w, entries);
  return w.take();
}

// Tests are joined by "and", and an empty or missing field skips its test. The first one that
// fails decides.
bool passes_filter(const FileEntry& entry, std::string_view name, const SearchFilter& filter) {
  if (!filter.ext.empty()) {
    // Only the text after the last dot counts: "a.tar.gz" passes for "gz" but not for "tar.gz". A
    // name without a dot fails any extension filter. Case is ignored.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || ascii_lower(name.substr(dot + 1)) != ascii_lower(filter.ext))
      return false;
  }
  // A part of the content type is enough, so "image" accepts both "image/png" and "image/jpeg".
  if (!filter.mime.empty() &&
      ascii_lower(entry.mime).find(ascii_lower(filter.mime)) == std::string::npos)
    return false;
  if (!filter.type.empty()) {
    if (filter.type == "dir") {
      if (!entry.is_dir) return false;
    } else if (filter.type == "file") {
      if (entry.is_dir) return false;
    } else {
      return false;
    }
  }
  // Both bounds are inclusive. Entries from the index have times in whole minutes, so a bound
  // within a minute is compared with that minute's start.
  if (filter.date_from && entry.mtime < *filter.date_from) return false;
  if (filter.date_to && entry.mtime > *filter.date_to) return false;
  return true;
}

// The default page, offset 0 and limit 100, gives 400; a limit of 10 would give 40 and is raised
// to 200.
std::uint64_t search_cap(std::uint64_t offset, std::uint64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction, because offset + limit itself could wrap round to a small number.
  if (offset > kMax - limit) return kMax;
  const std::uint64_t sum = offset + limit;
  if (sum > kMax / 4) return kMax;
  return std::max<std::uint64_t>(200, 4 * sum);
}

// The slot is taken before any work and held until the route returns. The optional "q" narrows the
// listing by name within this one folder.
RestReply listing_route(RestRequest& request) {
  BuildSlot slot;
  const std::string path = request.query("path").value_or("/");
  const std::string q = ascii_lower(request.query("q").value_or(""));
  const std::filesystem::path& root_path = request.instance.root_path();
  auto root = request.instance.open_root();
  if (!root) return not_found_reply();
  server::SharedPath place = server::resolve_request_path(path, *root);
  if (!place.readable()) return not_found_reply();
  const std::string folder = place.rel.empty() ? root_path.string() : (root_path / place.rel).string();

  std::vector<FileEntry> files;
  auto indexed = index_store::list_indexed_children(root_path.string(), place.rel);
  // An index answer with no rows still counts as an answer and gives an empty listing; only an
  // error or a missing answer leads to the disk.
  if (indexed.ok() && indexed.value()) {
    for (const auto& row : *indexed.value()) {
      // The same two name tests are applied in the disk branch below; keep them alike, or the
      // listing would change with its source.
      if (!name_matches(row.name, q) || is_program_working_file(row.name)) continue;
      FileEntry f;
      f.path = folder + "/" + row.name;
      f.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
      f.is_dir = row.is_folder;
      f.mtime = minute_to_seconds(row.modified_minute);
      f.mime = std::string(mime_for_download(row.name));
      files.push_back(std::move(f));
    }
  } else {
    std::vector<platform::ConfinedEntry> entries;
    if (std::error_code ec = root->list(place.rel, entries)) {
      // These three codes get the same reply as an unresolvable path. Other failures, such as a
      // denied read, are reported as a server error with the reason.
      if (ec.value() == ENOENT || ec.value() == ENOTDIR || ec.value() == EXDEV)
        return not_found_reply();
      return json_error_reply(500, "Cannot read folder '" + folder + "': " + ec.message());
    }
    for (const auto& e : entries) {
      if (!name_matches(e.name, q) || is_program_working_file(e.name)) continue;
      files.push_back(entry_from_disk(folder + "/" + e.name, e));
    }
  }

  JsonWriter w(false);
  w.begin_object();
  w.key("files");
  write_entries(w, files);
  w.key("folder");
  w.begin_object();
  w.key("id");
  w.string("root");
  w.key("is_hidden");
  w.boolean(false);
  w.key("parent");
  w.null();
  w.key("path");
  w.string(to_valid_utf8(folder));
  w.key("read_only");
  w.boolean(false);
  w.key("share");
  w.string("default");
  w.end_object();
  w.key("status");
  w.string("ok");
  w.end_object();
  return json_text_reply(200, w.take());
}

// Tries the index for a query with text and walks the disk when the query is empty, the index has
// no folders or its search fails. Malformed numbers fall back to their defaults rather than
// failing the request.
RestReply search_route(RestRequest& request) {
  BuildSlot slot;
  const std::string q = request.query("q").value_or("");
  SearchFilter filter;
  filter.query = ascii_lower(q);
  filter.ext = request.query("ext").value_or("");
  filter.mime = request.query("mime").value_or("");
  filter.type = request.query("type").value_or("");
  filter.date_from = parse_signed(request.query("date_from"));
  filter.date_to = parse_signed(request.query("date_to"));
  const std::uint64_t offset = parse_unsigned(request.query("offset"), 0);
  const std::uint64_t limit = parse_unsigned(request.query("limit"), 100);
  const std::uint64_t cap = search_cap(offset, limit);

  auto root = request.instance.open_root();
  if (!root) return empty_search_reply();
  server::SharedPath scope =
      server::resolve_request_path(request.query("scope").value_or("/"), *root);
  if (!scope.readable()) return empty_search_reply();
  platform::ConfinedStat scope_stat;
  if (root->stat(scope.rel, scope_stat) || !scope_stat.folder) return empty_search_reply();

  const std::string root_text = request.instance.root_path().string();
  std::vector<FileEntry> matches;
  // An empty query matches every name and goes straight to the walk, so filters can be used alone.
  bool walk = q.empty();
  if (!walk) {
    auto health = index_store::index_has_folders(root_text);
    if (!health.ok() || !health.value()) {
      append_central_log("LAN SEARCH: index not used for \"" + q + "\" (health=" +
                         (health.ok() ? std::string("Ok(false)")
                                      : "Err(" + quoted_for_log(health.error()) + ")") +
                         ") -- using live scan");
      walk = true;
    }
  }
  if (!walk) {
    // The cap limits the rows fetched before passes_filter runs, so fewer than `cap` may remain.
    // In the walk it counts entries that have already passed.
    auto rows = index_store::search_index(root_text, {q}, scope.rel, cap);
    if (!rows.ok()) {
      append_central_log("LAN SEARCH: index query for \"" + q + "\" failed (" + rows.error() +
                         "), falling back to live scan");
      walk = true;
    } else {
      for (const auto& row : rows.value()) {
        FileEntry f;
        f.path = row.relPath;
        f.is_dir = row.itemType == "DIR";
        f.size = row.size;
        f.mtime = minute_to_seconds(row.modifiedMinute);
        f.mime = std::string(mime_for_download(row.relPath));
        // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        const std::string_view name = std::string_view(row.relPath).substr(row.relPath.rfind('/') + 1);
        if (passes_filter(f, name, filter)) matches.push_back(std::move(f));
      }
      if (rows.value().size() >= cap)
        append_central_log("LAN SEARCH: index query for \"" + q + "\" (scope \"" + scope.rel +
                           "\") hit the " + std::to_string(cap) +
                           "-candidate cap -- results may be missing matches beyond that "
                           "alphabetical cutoff");
    }
  }
  if (walk) {
    Walk w{*root, filter, request, cap, {}, false, false};
    w.run(scope.rel);
    if (w.abandoned) return sent_reply(0);  // nobody is left to answer
    if (w.capped)
      append_central_log("LAN SEARCH: live scan for \"" + q + "\" (scope \"" + scope.rel +
                         "\") hit the " + std::to_string(cap) +
                         "-match cap -- results may be missing matches beyond that point");
    matches = std::move(w.matches);
  }

  // Counts the matches collected under the cap, before paging, so it can exceed the number of
  // files sent.
  const std::uint64_t total = matches.size();
  JsonWriter w(false);
  w.begin_object();
  w.key("files");
  // Handled apart because total - offset below is unsigned and would wrap when the offset lies
  // beyond the end.
  if (offset >= total) {
    w.begin_array();
    w.end_array();
  } else {
    // With total 250, offset 200 and limit 100 the count is min(100, 50) = 50. Both values fit
    // std::size_t, as neither exceeds the vector's size.
    write_entries(w, matches, static_cast<std::size_t>(offset),
                  static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - offset)));
  }
  w.key("limit");
  w.number(limit);
  w.key("offset");
  w.number(offset);
  w.key("query");
  w.string(to_valid_utf8(q));
  w.key("status");
  w.string("ok");
  w.key("total");
  w.number(total);
  w.end_object();
  return json_text_reply(200, w.take());
}

}  // namespace kel::rest
