/*
 * Stands in for the operating system's files in tests that read system information. A test fills
 * the public tables and hands the object over as a SystemFiles; lookups then answer from those
 * tables, and reads and link resolution can also use a folder tree on disk. Something not found
 * comes back as nullopt.
 */
#pragma once
// A SystemFiles that serves fixture text, a fake /sys tree below a temporary folder, capacities
// and device numbers from tables, and mounts from mountinfo text.

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/system_info.h"

namespace kel::testing {

class FakeSystemFiles : public platform::SystemFiles {
 public:
  // Without a root, read knows just the texts table and resolve finds nothing.
  explicit FakeSystemFiles(std::filesystem::path root = {}) : root_(std::move(root)) {}

  std::map<std::string, std::string> texts;              // system path -> content
  std::map<std::string, platform::SpaceFigures> spaces;  // mount point -> capacity
  std::map<std::string, std::string> devices;            // device file -> "major:minor"
  std::map<std::string, std::string> labels;             // mount point -> label
  std::string mountinfo;

  std::optional<std::string> read(const std::string& path) const override {
    // The table wins over a file of the same path below the root.
    if (auto it = texts.find(path); it != texts.end()) return it->second;
    if (root_.empty()) return std::nullopt;
    // Joined as strings on purpose: with the path operator / an absolute right side such as
    // "/sys/x" would replace the root.
    std::ifstream in(root_.string() + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    if (root_.empty()) return std::nullopt;
    char buffer[PATH_MAX];
    if (::realpath((root_.string() + path).c_str(), buffer) == nullptr) return std::nullopt;
    std::string real = buffer;
    // realpath has resolved links in the root as well, so the root must be made canonical before
    // the two can be compared.
    std::string base = std::filesystem::canonical(root_).string();
    if (real.rfind(base, 0) != 0) return std::nullopt;
    // Cutting the root off turns "/tmp/t/sys/a" back into the system path "/sys/a".
    return real.substr(base.size());
  }

  // The capacity of the longest listed mount point leading the path.
  std::optional<platform::SpaceFigures> space(const std::string& path) const override {
    const std::string* best = nullptr;
    for (const auto& [mount, figures] : spaces) {
      // Matches whole components: "/mnt/a" leads "/mnt/a/x" but not "/mnt/ab". The root mount "/"
      // passes through its own trailing slash.
      bool leads = path.starts_with(mount) && (path.size() == mount.size() || mount.back() == '/' ||
                                               path[mount.size()] == '/');
      if (leads && (best == nullptr || mount.size() >= best->size())) {
        best = &mount;
      }
    }
    if (best == nullptr) return std::nullopt;
    return spaces.at(*best);
  }

  std::optional<std::string> device_number(const std::string& device_file) const override {
    auto it = devices.find(device_file);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }

  std::vector<platform::MountedVolume> mounts() const override {
    auto list = platform::parse_mountinfo(mountinfo);
    for (auto& m : list) {
      // A mount without an entry here keeps the label that parsing gave it.
      if (auto it = labels.find(m.mount_point); it != labels.end()) m.label = it->second;
    }
    return list;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kel::testing
