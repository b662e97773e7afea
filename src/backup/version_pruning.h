#pragma once
// Pruning the versions a backup keeps of a replaced file down to the ones made last.
//
// Versions are ordered by when they were made, as their stamps and change times tell, never by
// their modification time (a restored old file has an old time but is the newest version). A
// version that claims to be made well after the one just made (or after now) was made while the
// clock ran ahead: it is older than every version made since the clock was put right, and goes
// first. Within an hour the clocks went back over, the change time tells the two passes apart.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backup/version_names.h"
#include "platform/folder_beneath.h"
#include "shared/result.h"

namespace kel::backup {

// Deletes the version files of `parts` in `folder` beyond the max_ver - 1 made last, listing the
// folder to find them. `added` is the version the caller has just made there, if any: it always
// stays.
Status prune_versions(const platform::OpenFolder& folder, const FileNameParts& parts,
                      std::uint32_t max_ver, std::string_view added);

// The version files of the destination folders one run replaces files in. Each folder is listed
// once, when its first replaced file is pruned, and the run's own new and pruned versions are
// kept in step: pruning after every replacement in a folder of n files would otherwise list
// the whole folder each time (quadratic in n). Safe to share between copy threads. Only valid
// while the destination's lock is held, so that no other run changes the folders meanwhile.
class VersionShelf {
 public:
  VersionShelf();
  ~VersionShelf();
  VersionShelf(const VersionShelf&) = delete;
  VersionShelf& operator=(const VersionShelf&) = delete;

  // Deletes the version files of `parts` in `folder` (known to the shelf as `folder_key`) beyond
  // the max_ver - 1 made last. `added` is the version this copy has just made there, if any: it
  // always stays. The first prune in a folder lists it, and then also cuts every other file of
  // the folder that holds max_ver versions or more (left by an interrupted run) to max_ver - 1.
  Status prune(const platform::OpenFolder& folder, const std::string& folder_key,
               const FileNameParts& parts, std::uint32_t max_ver, std::string_view added);

  // Tells the shelf that this run made the file `name` in the folder `folder_key`: a name that
  // looks like a version of another file is one to that file's pruning.
  void note_created(const std::string& folder_key, const std::string& name);

 private:
  struct Folder;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;
};

}  // namespace kel::backup
