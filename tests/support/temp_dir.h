#pragma once
// A fresh folder under the system temp folder, removed with everything in it when destroyed.

#include <filesystem>
#include <string_view>

namespace kel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to `rel` (creating parent folders) and returns the full path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // Creates the folder `rel` and its parents and returns the full path.
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace kel::testing
