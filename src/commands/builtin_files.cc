/*
 * Keeps one process-wide reader function behind a mutex and forwards built-in file lookups to it.
 */
#include "commands/builtin_files.h"

#include <mutex>
#include <utility>

namespace kel::commands {
namespace {

std::mutex g_mu;
BuiltinFileReader g_reader;

}  // namespace

void set_builtin_file_reader(BuiltinFileReader reader) {
  std::lock_guard lock(g_mu);
  g_reader = std::move(reader);
}

std::optional<std::string> read_builtin_file(std::string_view url_path) {
  BuiltinFileReader reader;
  {
    std::lock_guard lock(g_mu);
    // The copy is called after unlocking, so a reader may itself call set_builtin_file_reader
    // without deadlock.
    reader = g_reader;
  }
  if (!reader) return std::nullopt;
  return reader(url_path);
}

}  // namespace kel::commands
