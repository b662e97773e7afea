#include "analyzer/side_by_side.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <numeric>
#include <thread>

#include "analyzer/analyzer_path.h"
#include "analyzer/tree_copy.h"
#include "analyzer/unicode_text.h"
#include "commands/json_text.h"
#include "index_store/folder_listing.h"
#include "index_store/index_math.h"
#include "index_store/index_paths.h"
#include "platform/dir_list.h"
#include "platform/item_identity.h"
#include "platform/scan_files.h"
#include "platform/volumes.h"
#include "shared/base64.h"
#include "shared/exclusion_match.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"
#include "shared/utf8.h"

namespace kel::analyzer {
namespace {

// The number at the end of a listing error ("... (os error N)"); 0 when there is none.
int os_error_number(std::string_view text) {
  constexpr std::string_view kMarker = "(os error ";
  size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return 0;
  int n = 0;
  for (size_t i = at + kMarker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n * 10 + (text[i] - '0');
  return n;
}

// Whether the index may answer for this folder: its database exists (reads never create one)
// and the path reads the same to the index, which also takes "\" as a separator.
bool index_may_answer(std::string_view root, std::string_view rel_path) {
  if (rel_path.find('\\') != std::string_view::npos || rel_path == index_store::kRootFolderKey)
    return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(index_store::index_database_path(root), ec);
}

// A folder is told apart by device and inode only: its size and time move with its contents,
// which mirror and sync are about to change anyway.
platform::EntryIdentity folder_identity(const platform::EntryInfo& info) {
  return {info.device, info.inode, 0, 0};
}

// The built-in patterns followed by the user's: one list, since a path is left out when any
// pattern of either list leaves it out.
std::vector<std::string> with_default_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> all = default_exclusion_patterns();
  all.insert(all.end(), patterns.begin(), patterns.end());
  return all;
}

// The exclusion test of one folder's children, prepared once for the folder. A child is judged by
// its name alone where the lists allow it; inside a folder the lists already leave out, every
// child takes the full test.
class ChildExclusion {
 public:
  ChildExclusion(std::string_view folder_rel, const std::vector<std::string>& patterns)
      : patterns_(patterns), test_(with_default_patterns(patterns)),
        full_(!folder_rel.empty() && is_path_excluded(folder_rel, patterns)) {}

  bool excludes(std::string_view child_rel) const {
    if (full_) return is_path_excluded(child_rel, patterns_);
    return test_.excludes(child_rel);
  }

 private:
  const std::vector<std::string>& patterns_;
  FileExclusionTest test_;
  bool full_;
};

std::optional<SideListing> list_from_index(std::string_view root, std::string_view rel_path,
                                           const std::vector<std::string>& patterns) {
  if (!index_may_answer(root, rel_path)) return std::nullopt;
  auto children = index_store::list_indexed_children(root, rel_path);
  if (!children.ok() || !children->has_value()) return std::nullopt;
  SideListing listing;
  const ChildExclusion exclusion(rel_path, patterns);
  listing.reserve((*children)->size(), 0);
  for (const auto& child : **children) {
    if (exclusion.excludes(child.rel_path)) continue;
    SideEntry e;
    e.size = static_cast<std::uint64_t>(std::max<std::int64_t>(child.size, 0));
    e.modified_minute = child.modified_minute;
    e.is_folder = child.is_folder;
    e.size_known = !child.is_folder || child.modified_minute > 0;
    listing.add(child.name, e);
  }
  listing.finish();
  // The index knows no inodes: each file's identity comes from the disk, as it stands while it
  // is listed, so an action on the row acts on that very file or refuses.
  platform::OpenFolder folder;
  if (!platform::open_folder_beneath(std::filesystem::path(std::string(root)),
                                     rel_path_names(rel_path), false, folder)) {
    for (auto& item : listing.items()) {
      SideEntry& entry = item.entry;
      auto info = platform::entry_info_at(folder, listing.name(item));
      if (!info) continue;
      if (!entry.is_folder && info->kind == platform::EntryKind::file)
        entry.identity = platform::entry_identity(*info);
      else if (entry.is_folder && info->kind == platform::EntryKind::folder)
        entry.identity = folder_identity(*info);
    }
  }
  return listing;
}

Result<SideListing> list_from_disk(std::string_view root, std::string_view rel_path,
                                   const std::vector<std::string>& patterns,
                                   std::string_view side_label, unsigned threads) {
  auto folder = analyzer_path(root, rel_path);
  if (!folder.ok()) return make_error(folder.error());
  std::vector<platform::DirEntry> entries;
  if (auto err = platform::list_folder_with_metadata(*folder, entries, threads)) {
    int code = os_error_number(*err);
    // Nothing there yet (a new task's Destination): an empty side, not a fault.
    if (code == ENOENT || code == ENOTDIR) return SideListing{};
    return make_error(std::string(side_label) + " folder cannot be read: " + folder->string() +
                      ": " + *err);
  }
  SideListing listing;
  {
    std::size_t name_bytes = 0;
    for (const auto& e : entries) name_bytes += e.name.size();
    listing.reserve(entries.size(), name_bytes);
  }
  std::string child_rel(rel_path);
  if (!child_rel.empty()) child_rel += '/';
  const size_t prefix = child_rel.size();
  const ChildExclusion exclusion(rel_path, patterns);
  for (auto& e : entries) {
    const bool is_folder = e.kind == platform::EntryKind::folder;
    const bool is_link = e.kind == platform::EntryKind::symlink;
    if (!is_folder && !is_link && (e.kind != platform::EntryKind::file || !e.stat_ok)) continue;
    child_rel.resize(prefix);
    child_rel += e.name;
    if (exclusion.excludes(child_rel)) continue;
    SideEntry entry;
    entry.is_folder = is_folder;
    if (is_link) {
      // The link itself (lstat): it can be deleted from here, and what it points to is not
      // looked at.
      auto info = platform::entry_info(*folder / e.name);
      if (!info) continue;
      entry.is_link = true;
      entry.size_known = true;
      entry.modified_minute = index_store::minute_of(info->modified_sec);
      entry.identity = platform::entry_identity(*info);
    } else if (is_folder) {
      entry.modified_minute = static_cast<std::int64_t>(modified_minute_or_zero(*folder / e.name));
      if (auto info = platform::entry_info(*folder / e.name);
          info && info->kind == platform::EntryKind::folder)
        entry.identity = folder_identity(*info);
    } else {
      entry.size = e.size;
      entry.size_known = true;
      entry.modified_minute = index_store::minute_of(e.modified_sec);
    }
    if (!is_folder && !is_link)
      entry.identity = platform::EntryIdentity{e.device, e.inode, e.size,
                                               e.modified_sec * 1'000'000'000 + e.modified_nsec};
    // Kept by its exact bytes: the shown text of a name that is not UTF-8 may be another
    // entry's real name.
    listing.add(e.name, entry);
  }
  listing.finish();
  return listing;
}

std::string_view row_status(const SideEntry* s, const SideEntry* d, bool indexed) {
  if (s && !d) return "NEW";
  if (!s) return "MISSING";
  if (s->is_link != d->is_link) return "CHANGED";
  if (s->is_folder && !indexed) return "FOLDER";
  return s->size == d->size && s->modified_minute == d->modified_minute ? "MATCH" : "CHANGED";
}

double percent(std::uint64_t size, std::uint64_t total) {
  if (total == 0) return 0.0;
  return static_cast<double>(size) / static_cast<double>(total) * 100.0;
}

std::uint64_t listing_total(const SideListing& listing) {
  std::uint64_t total = 0;
  for (const auto& item : listing.items())
    total = index_store::saturating_add_u64(total, item.entry.size);
  return total;
}

// What the order looks at for one name, computed once per name.
struct SortKey {
  bool is_folder;
  std::uint64_t size;
  std::string lowered;
};

SortKey sort_key(std::string_view name, const SideListing& source, const SideListing& destination) {
  const SideEntry* e = source.find(name);
  if (!e) e = destination.find(name);
  return {e && e->is_folder, e ? e->size : 0, lower_case_text(name)};
}

bool by_size_column(std::string_view column) {
  std::string lowered = lower_case_text(column);
  return lowered == "size" || lowered == "percent";
}

bool key_before(const SortKey& a, const SortKey& b, bool by_size, bool ascending) {
  if (by_size) {
    if (a.size != b.size) return ascending ? a.size < b.size : a.size > b.size;
    return ascending ? a.lowered < b.lowered : b.lowered < a.lowered;
  }
  if (a.is_folder != b.is_folder) return a.is_folder;
  return ascending ? a.lowered < b.lowered : b.lowered < a.lowered;
}

Result<SideListing> list_side(std::string_view root, std::string_view rel_path,
                              const std::vector<std::string>& exclude_patterns, bool indexed,
                              std::string_view side_label, unsigned threads) {
  if (Status s = check_analyzer_rel_path(rel_path); !s.ok()) return make_error(s.error());
  if (indexed)
    if (auto listing = list_from_index(root, rel_path, exclude_patterns))
      return std::move(*listing);
  return list_from_disk(root, rel_path, exclude_patterns, side_label, threads);
}

}  // namespace

void SideListing::add(std::string_view name, const SideEntry& entry) {
  items_.push_back({names_.size(), name.size(), entry});
  names_ += name;
}

void SideListing::reserve(std::size_t entries, std::size_t name_bytes) {
  items_.reserve(entries);
  names_.reserve(name_bytes);
}

void SideListing::finish() {
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return name(a) < name(b);
  });
  // Of equal names the later stays: it sorts last among them.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i + 1 < items_.size() && name(items_[i]) == name(items_[i + 1])) continue;
    items_[kept++] = items_[i];
  }
  items_.resize(kept);
}

const SideEntry* SideListing::find(std::string_view wanted) const {
  auto it = std::lower_bound(
      items_.begin(), items_.end(), wanted,
      [this](const Item& item, std::string_view n) { return name(item) < n; });
  if (it == items_.end() || name(*it) != wanted) return nullptr;
  return &it->entry;
}

Result<SideListing> list_side_folder(std::string_view root, std::string_view rel_path,
                                     const std::vector<std::string>& exclude_patterns, bool indexed,
                                     std::string_view side_label) {
  return list_side(root, rel_path, exclude_patterns, indexed, side_label, 1);
}

bool analyzer_row_before(std::string_view a, std::string_view b, const SideListing& source,
                         const SideListing& destination, std::string_view sort_column,
                         bool ascending) {
  return key_before(sort_key(a, source, destination), sort_key(b, source, destination),
                    by_size_column(sort_column), ascending);
}

namespace {

// Both listings of a folder and its names in display order, each with its two entries.
struct ComparedFolder {
  struct Named {
    std::string_view name;
    const SideEntry* source;
    const SideEntry* destination;
  };
  // Filled in place and never moved: the names point into the listings.
  SideListing source, destination;
  std::uint64_t source_total = 0, destination_total = 0;
  std::vector<Named> names;
};

// How many threads may read the files' metadata of a folder at once, from its device.
unsigned device_readers(const std::filesystem::path& folder) {
  auto info = platform::entry_info(folder);
  if (!info) return 1;
  return std::max(1u, platform::reader_threads_for_device(folder, info->device));
}

Result<std::shared_ptr<ComparedFolder>> compare_folder(const TaskRoots& roots,
                                                       std::string_view rel_path,
                                                       const CompareOptions& options) {
  auto source_folder = analyzer_path(roots.source, rel_path);
  if (!source_folder.ok()) return make_error(source_folder.error());
  auto destination_folder = analyzer_path(roots.destination, rel_path);
  if (!destination_folder.ok()) return make_error(destination_folder.error());

  auto list = [&](Side side, unsigned threads) {
    return side == Side::source
               ? list_side(roots.source, rel_path, options.exclude_patterns, options.indexed,
                           "Source", threads)
               : list_side(roots.destination, rel_path, options.exclude_patterns,
                           options.indexed, "Destination", threads);
  };
  Result<SideListing> source = SideListing{};
  Result<SideListing> destination = SideListing{};
  if (options.side == Side::source) {
    source = list(Side::source, device_readers(*source_folder));
  } else if (options.side == Side::destination) {
    destination = list(Side::destination, device_readers(*destination_folder));
  } else if (platform::same_volume(*source_folder, *destination_folder)) {
    const unsigned readers = device_readers(*source_folder);
    if (readers == 1) {
      // A disk whose head would only jump between two folders read at once.
      source = list(Side::source, 1);
      destination = list(Side::destination, 1);
    } else {
      // A device that answers several readers at once: both sides together, sharing them.
      const unsigned each = std::max(1u, readers / 2);
      auto other = std::async(std::launch::async, [&] { return list(Side::destination, each); });
      source = list(Side::source, each);
      destination = other.get();
    }
  } else {
    auto other = std::async(std::launch::async, [&] {
      return list(Side::destination, device_readers(*destination_folder));
    });
    source = list(Side::source, device_readers(*source_folder));
    destination = other.get();
  }
  if (!source.ok()) return make_error(source.error());
  if (!destination.ok()) return make_error(destination.error());

  auto folder = std::make_shared<ComparedFolder>();
  folder->source = std::move(source).value();
  folder->destination = std::move(destination).value();
  const SideListing& src = folder->source;
  const SideListing& dst = folder->destination;
  folder->source_total = listing_total(src);
  folder->destination_total = listing_total(dst);

  // One pass over both listings (each in byte order of the names): every name with its two
  // entries, Source names first, then the names only the Destination has.
  using Named = ComparedFolder::Named;
  std::vector<Named> names;
  {
    std::vector<Named> destination_only;
    names.reserve(src.size() + dst.size());
    auto s_it = src.items().begin();
    auto d_it = dst.items().begin();
    const auto s_end = src.items().end();
    const auto d_end = dst.items().end();
    while (s_it != s_end || d_it != d_end) {
      if (d_it == d_end || (s_it != s_end && src.name(*s_it) < dst.name(*d_it))) {
        names.push_back({src.name(*s_it), &s_it->entry, nullptr});
        ++s_it;
      } else if (s_it == s_end || dst.name(*d_it) < src.name(*s_it)) {
        destination_only.push_back({dst.name(*d_it), nullptr, &d_it->entry});
        ++d_it;
      } else {
        names.push_back({src.name(*s_it), &s_it->entry, &d_it->entry});
        ++s_it;
        ++d_it;
      }
    }
    names.insert(names.end(), destination_only.begin(), destination_only.end());
  }
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  {
    std::vector<SortKey> keys;
    keys.reserve(names.size());
    for (const auto& n : names) {
      const SideEntry& e = n.source ? *n.source : *n.destination;
      keys.push_back({e.is_folder, e.size, lower_case_text(n.name)});
    }
    const bool by_size = by_size_column(options.sort_column);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return key_before(keys[a], keys[b], by_size, options.ascending);
    });
  }
  folder->names.reserve(names.size());
  for (std::uint32_t i : order) folder->names.push_back(names[i]);
  return folder;
}

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// `{"source":...,"rows":[`, the members before the rows in their fixed order.
void append_result_head(std::string& out, std::string_view source, std::string_view destination,
                        std::uint64_t task_index, std::string_view rel_path,
                        std::uint64_t source_total, std::uint64_t destination_total) {
  using namespace commands;
  out += '{';
  append_key(out, "source");
  append_json_string(out, source);
  out += ',';
  append_key(out, "destination");
  append_json_string(out, destination);
  out += ',';
  append_key(out, "task_index");
  append_json_number(out, task_index);
  out += ',';
  append_key(out, "current_rel_path");
  append_json_string(out, rel_path);
  out += ',';
  append_key(out, "source_total");
  append_json_number(out, source_total);
  out += ',';
  append_key(out, "destination_total");
  append_json_number(out, destination_total);
  out += ",\"rows\":[";
}

// A text known to be ASCII with nothing to escape (statuses, base64, identities).
void append_plain_string(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// One row, its members in their fixed order; `source` and `destination` may be absent.
void append_row(std::string& out, std::string_view name, bool is_folder, std::string_view status,
                const SideEntry* source, const SideEntry* destination, double source_percent,
                double destination_percent) {
  using namespace commands;
  const SideEntry none;
  const SideEntry& s = source ? *source : none;
  const SideEntry& d = destination ? *destination : none;
  out += "{\"name\":";
  append_json_string(out, name);
  out += is_folder ? ",\"item_type\":\"DIR\",\"status\":" : ",\"item_type\":\"FILE\",\"status\":";
  append_plain_string(out, status);
  out += ",\"source_exists\":";
  append_json_bool(out, source != nullptr);
  out += ",\"destination_exists\":";
  append_json_bool(out, destination != nullptr);
  out += ",\"source_size\":";
  append_json_number(out, s.size);
  out += ",\"destination_size\":";
  append_json_number(out, d.size);
  out += ",\"source_size_known\":";
  append_json_bool(out, source && s.size_known);
  out += ",\"destination_size_known\":";
  append_json_bool(out, destination && d.size_known);
  out += ",\"source_modified_minute\":";
  append_json_number(out, s.modified_minute);
  out += ",\"destination_modified_minute\":";
  append_json_number(out, d.modified_minute);
  out += ",\"source_percent\":";
  append_json_number(out, source_percent);
  out += ",\"destination_percent\":";
  append_json_number(out, destination_percent);
  // After the fixed members: what lets an action find this very entry again.
  out += ",\"name_key\":";
  append_plain_string(out, base64_encode(name));
  out += ",\"source_identity\":";
  append_plain_string(out, s.identity ? platform::identity_text(*s.identity) : std::string());
  out += ",\"destination_identity\":";
  append_plain_string(out, d.identity ? platform::identity_text(*d.identity) : std::string());
  out += ",\"source_is_link\":";
  append_json_bool(out, source && s.is_link);
  out += ",\"destination_is_link\":";
  append_json_bool(out, destination && d.is_link);
  out += '}';
}

// Room for the whole reply at once, so the text is never copied to grow; pages that are never
// written are never touched.
size_t reply_size_estimate(size_t rows, size_t name_bytes) {
  return 1024 + rows * 640 + name_bytes * 8;
}

}  // namespace

Result<AnalyzerResult> compare_source_destination(const TaskRoots& roots, std::string_view rel_path,
                                                  std::uint64_t task_index,
                                                  const CompareOptions& options) {
  auto compared = compare_folder(roots, rel_path, options);
  if (!compared.ok()) return make_error(compared.error());
  const ComparedFolder* folder = compared->get();
  AnalyzerResult result;
  result.source = roots.source;
  result.destination = roots.destination;
  result.task_index = task_index;
  result.current_rel_path = std::string(rel_path);
  result.source_total = folder->source_total;
  result.destination_total = folder->destination_total;
  result.rows.reserve(folder->names.size());
  for (const auto& n : folder->names) {
    AnalyzerRow row;
    row.name = std::string(n.name);
    if (n.source) row.source = *n.source;
    if (n.destination) row.destination = *n.destination;
    row.is_folder = row.source ? row.source->is_folder : row.destination->is_folder;
    row.status = row_status(n.source, n.destination, options.indexed);
    row.source_percent = percent(row.source ? row.source->size : 0, result.source_total);
    row.destination_percent =
        percent(row.destination ? row.destination->size : 0, result.destination_total);
    result.rows.push_back(std::move(row));
  }
  return result;
}

Result<commands::JsonText> compare_reply_text(const TaskRoots& roots, std::string_view rel_path,
                                              std::uint64_t task_index,
                                              const CompareOptions& options) {
  auto compared = compare_folder(roots, rel_path, options);
  if (!compared.ok()) return make_error(compared.error());
  // The rows from `next` on, up to `count` of them; the end of the reply after the last.
  struct Writer {
    std::shared_ptr<ComparedFolder> folder;
    bool indexed = false;
    std::size_t next = 0;

    bool write(std::string& out, std::size_t count) {
      const ComparedFolder& f = *folder;
      const std::size_t end = std::min(f.names.size(), next + count);
      for (; next < end; ++next) {
        if (next > 0) out += ',';
        const auto& n = f.names[next];
        const SideEntry& e = n.source ? *n.source : *n.destination;
        append_row(out, n.name, e.is_folder, row_status(n.source, n.destination, indexed),
                   n.source, n.destination,
                   percent(n.source ? n.source->size : 0, f.source_total),
                   percent(n.destination ? n.destination->size : 0, f.destination_total));
      }
      if (next < f.names.size()) return true;
      out += "]}";
      folder.reset();
      return false;
    }
  };
  auto writer = std::make_shared<Writer>();
  writer->folder = std::move(compared).value();
  writer->indexed = options.indexed;
  const ComparedFolder& folder = *writer->folder;
  commands::JsonText reply;
  std::string& out = reply.text;
  if (folder.names.size() <= kWholeReplyRows) {
    size_t name_bytes = 0;
    for (const auto& n : folder.names) name_bytes += n.name.size();
    out.reserve(reply_size_estimate(folder.names.size(), name_bytes));
  }
  append_result_head(out, roots.source, roots.destination, task_index, rel_path,
                     folder.source_total, folder.destination_total);
  if (folder.names.size() <= kWholeReplyRows) {
    writer->write(out, folder.names.size());
    return reply;
  }
  // Enough rows a piece that a call costs little beside writing them.
  constexpr std::size_t kRowsPerPiece = 256;
  reply.more = [writer](std::string& piece) { return writer->write(piece, kRowsPerPiece); };
  return reply;
}

std::string analyzer_result_text(const AnalyzerResult& result) {
  size_t name_bytes = 0;
  for (const auto& row : result.rows) name_bytes += row.name.size();
  std::string out;
  out.reserve(reply_size_estimate(result.rows.size(), name_bytes));
  append_result_head(out, result.source, result.destination, result.task_index,
                     result.current_rel_path, result.source_total, result.destination_total);
  bool first = true;
  for (const auto& row : result.rows) {
    if (!first) out += ',';
    first = false;
    append_row(out, row.name, row.is_folder, row.status, row.source ? &*row.source : nullptr,
               row.destination ? &*row.destination : nullptr, row.source_percent,
               row.destination_percent);
  }
  out += "]}";
  return out;
}

commands::Json analyzer_result_json(const AnalyzerResult& result) {
  return commands::Json::parse(analyzer_result_text(result));
}

}  // namespace kel::analyzer
