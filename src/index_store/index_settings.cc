/*
 * Hands out the index's tuning values, copied from the application parameters on each call unless
 * a scoped override is in force. The override is one slot for the whole process, so it reaches
 * every thread. Callers get a copy and keep what they read when the slot changes later.
 */
#include "index_store/index_settings.h"

#include <mutex>
#include <optional>

#include "shared/app_params.h"

namespace kel::index_store {
namespace {

std::mutex g_mu;
// Read and written under g_mu.
std::optional<IndexSettings> g_override;

IndexSettings from_app_params() {
  const IndexingParams& p = app_params().indexing;
  IndexSettings s;
  s.database_folder = p.database_folder;
  s.busy_timeout_ms = p.busy_timeout_ms;
  s.wal_auto_checkpoint_pages = p.wal_auto_checkpoint_pages;
  s.memory_cache_entries = p.memory_cache_entries;
  s.migrate_legacy_json = p.migrate_legacy_json;
  s.keep_legacy_json_backup = p.keep_legacy_json_backup;
  return s;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

IndexSettings index_settings() {
  {
    std::lock_guard lock(g_mu);
    if (g_override) return *g_override;
  }
  return from_app_params();
}

std::string index_database_folder(const IndexSettings& settings) {
  const std::string& s = settings.database_folder;
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return "index-v2";
  return s.substr(b, e - b);
}

// Saves the override it replaces, so scopes can nest; they must end in the reverse order of their
// creation, or an outer one's end would undo an inner one still alive.
ScopedIndexSettings::ScopedIndexSettings(IndexSettings settings) {
  std::lock_guard lock(g_mu);
  if (g_override) {
    had_previous_ = true;
    previous_ = *g_override;
  }
  g_override = std::move(settings);
}

ScopedIndexSettings::~ScopedIndexSettings() {
  std::lock_guard lock(g_mu);
  if (had_previous_)
    g_override = previous_;
  else
    g_override.reset();
}

}  // namespace kel::index_store
