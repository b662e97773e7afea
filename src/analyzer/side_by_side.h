#pragma once
// One folder level of a task's Source and Destination side by side: one row per entry name found
// on either side, with each side's size, minute, share of the side's total and a compare status.
// Reads the file system or the file index; changes nothing on either side.
//
// Listings never follow symbolic links and leave links out, as the index does. A side folder that
// does not exist is an empty listing; one that exists but cannot be read is an error naming the
// side, so an unreachable backup never shows as all "NEW".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer_side.h"
#include "analyzer/task_roots.h"
#include "commands/reply.h"
#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::analyzer {

struct SideEntry {
  std::uint64_t size = 0;  // a file's size; an indexed folder's aggregate; 0 for a disk folder
  std::int64_t modified_minute = 0;
  bool is_folder = false;
  bool size_known = false;
  bool is_link = false;  // a symbolic link, shown so it can be deleted; never followed
  // The entry as listed from the disk, for the pages to send back with an action; none from the
  // index.
  std::optional<platform::EntryIdentity> identity;
};

// One side's entries of a folder by name (exact bytes, also where they are not valid UTF-8), in
// byte order of the names. The names lie back to back in one text: a large folder costs no heap
// block per entry.
class SideListing {
 public:
  struct Item {
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    SideEntry entry;
  };

  // Adds an entry, in any order; finish() before reading.
  void add(std::string_view name, const SideEntry& entry);
  void reserve(std::size_t entries, std::size_t name_bytes);
  // Puts the entries in byte order of their names; of a name added twice, the later entry stays.
  void finish();

  std::string_view name(const Item& item) const {
    return std::string_view(names_).substr(item.name_at, item.name_size);
  }
  const std::vector<Item>& items() const { return items_; }
  std::vector<Item>& items() { return items_; }
  const SideEntry* find(std::string_view name) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::string names_;
  std::vector<Item> items_;
};

struct CompareOptions {
  std::optional<Side> side;  // none: both sides
  std::string sort_column = "name";
  bool ascending = true;
  std::vector<std::string> exclude_patterns;
  bool indexed = false;  // analyze_space_indexed: the index first, folders compared by size
};

struct AnalyzerRow {
  std::string name;
  bool is_folder = false;
  std::string_view status;  // "NEW", "MISSING", "FOLDER", "MATCH", "CHANGED"
  std::optional<SideEntry> source, destination;
  double source_percent = 0.0, destination_percent = 0.0;
};

struct AnalyzerResult {
  std::string source, destination;
  std::uint64_t task_index = 0;
  std::string current_rel_path;
  std::uint64_t source_total = 0, destination_total = 0;
  std::vector<AnalyzerRow> rows;
};

// The listing of `rel_path` (checked, "" for the root) below `root`. Indexed: from the root's
// index when it holds a real listing of that folder, else from the file system. The exclusion
// patterns apply to the path below the root. Fails, naming `side_label`, when the folder exists
// but cannot be read.
Result<SideListing> list_side_folder(std::string_view root, std::string_view rel_path,
                                     const std::vector<std::string>& exclude_patterns,
                                     bool indexed, std::string_view side_label);

// Lists the sides asked for and builds the rows in display order. `rel_path` must be checked.
Result<AnalyzerResult> compare_source_destination(const TaskRoots& roots, std::string_view rel_path,
                                                  std::uint64_t task_index,
                                                  const CompareOptions& options);

// Whether the row of name `a` is shown before that of `b` (a strict weak order on the names).
bool analyzer_row_before(std::string_view a, std::string_view b, const SideListing& source,
                         const SideListing& destination, std::string_view sort_column,
                         bool ascending);

// compare_source_destination written straight as the reply's JSON text, without the rows or a
// value tree ever being built: what the compare commands answer with. A reply of many rows comes
// in pieces (JsonText::more), each row written as the host asks for it; a small one whole.
Result<commands::JsonText> compare_reply_text(const TaskRoots& roots, std::string_view rel_path,
                                              std::uint64_t task_index,
                                              const CompareOptions& options);

// Above this many rows compare_reply_text answers in pieces.
inline constexpr std::size_t kWholeReplyRows = 1024;

// The reply: keys in their fixed order, snake_case. The text is compact JSON, exactly what
// compare_reply_text writes for the same folder; the value is that text read back.
std::string analyzer_result_text(const AnalyzerResult& result);
commands::Json analyzer_result_json(const AnalyzerResult& result);

}  // namespace kel::analyzer
