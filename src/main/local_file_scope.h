#pragma once
// The folders whose files pages may load as thumbnails. A request is served only when its real
// path (links resolved) lies inside one of them, component by component, and is a regular file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::shell {

class LocalFileScope {
 public:
  LocalFileScope() = default;
  explicit LocalFileScope(std::vector<std::filesystem::path> roots);

  // From manifest patterns "<placeholder>/<folders>/**": "$CACHE" is the user's cache folder
  // ($XDG_CACHE_HOME, else ~/.cache), "$LOCALDATA" the parent of the local data folder, "$HOME"
  // the home folder. A pattern whose placeholder cannot be resolved is left out.
  static LocalFileScope from_patterns(const std::vector<std::string>& patterns);

  // The real path of `requested` when it may be served; nothing otherwise.
  std::optional<std::filesystem::path> allow(std::string_view requested) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace kel::shell
