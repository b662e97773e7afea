/*
 * Makes a uniquely named folder for a test, fills it on request and deletes it when the object
 * goes; a free function reads files back.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and is stored
  // after the call, when it holds the real name.
  std::string templ = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Filesystem errors go into codes here because a destructor must not throw. Symlinks are skipped
  // below, since changing permissions through one would alter its target outside the folder.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so cleanup succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::filesystem::path TempDir::mkdir(std::string_view rel) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p);
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kel::testing
