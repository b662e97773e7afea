CREATE TABLE schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE volumes (
  id INTEGER PRIMARY KEY,
  root TEXT NOT NULL,
  identity TEXT NOT NULL UNIQUE,
  filesystem TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'folder',
  journal_id TEXT NOT NULL DEFAULT '',
  last_cursor TEXT NOT NULL DEFAULT '',
  path_generation INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  rel_path_normalized TEXT NOT NULL,
  modified_minute INTEGER NOT NULL DEFAULT 0,
  direct_size INTEGER NOT NULL DEFAULT 0,
  aggregate_size INTEGER NOT NULL DEFAULT 0,
  files_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE(volume_id, rel_path)
);
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  file_reference TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  name_normalized TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '',
  rel_path TEXT NOT NULL,
  rel_path_normalized TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  modified_minute INTEGER NOT NULL DEFAULT 0,
  quick_hash TEXT,
  flags INTEGER NOT NULL DEFAULT 0,
  UNIQUE(volume_id, rel_path)
);
CREATE TABLE thumbnail_manifest (
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  cache_path TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(volume_id, rel_path)
);
CREATE TABLE dirty_folders (
  volume_id INTEGER NOT NULL REFERENCES volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(volume_id, rel_path)
);
CREATE TABLE listed_folders (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE built_volumes (
  volume_id INTEGER PRIMARY KEY REFERENCES volumes(id) ON DELETE CASCADE,
  built_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE search_build (
  name TEXT PRIMARY KEY,
  built_upto INTEGER NOT NULL
);
CREATE VIRTUAL TABLE folder_search USING fts5(name_key, path_key, content='', detail=none, tokenize='trigram')
/* folder_search(name_key,path_key) */;
CREATE TABLE IF NOT EXISTS 'folder_search_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'folder_search_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'folder_search_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'folder_search_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TRIGGER folder_search_insert AFTER INSERT ON folders WHEN new.id <= (SELECT built_upto FROM search_build WHERE name='folders') BEGIN INSERT INTO folder_search(rowid, name_key, path_key) VALUES(new.id, new.name_normalized, new.rel_path_normalized); END;
CREATE TRIGGER folder_search_delete AFTER DELETE ON folders WHEN old.id <= (SELECT built_upto FROM search_build WHERE name='folders') BEGIN INSERT INTO folder_search(folder_search, rowid, name_key, path_key) VALUES('delete', old.id, old.name_normalized, old.rel_path_normalized); END;
CREATE TRIGGER folder_search_update AFTER UPDATE OF name_normalized, rel_path_normalized ON folders WHEN (old.name_normalized IS NOT new.name_normalized OR old.rel_path_normalized IS NOT new.rel_path_normalized) AND old.id <= (SELECT built_upto FROM search_build WHERE name='folders') BEGIN INSERT INTO folder_search(folder_search, rowid, name_key, path_key) VALUES('delete', old.id, old.name_normalized, old.rel_path_normalized); INSERT INTO folder_search(rowid, name_key, path_key) VALUES(new.id, new.name_normalized, new.rel_path_normalized); END;
CREATE VIRTUAL TABLE file_search USING fts5(name_key, path_key, content='', detail=none, tokenize='trigram')
/* file_search(name_key,path_key) */;
CREATE TABLE IF NOT EXISTS 'file_search_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'file_search_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'file_search_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'file_search_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TRIGGER file_search_insert AFTER INSERT ON files WHEN new.id <= (SELECT built_upto FROM search_build WHERE name='files') BEGIN INSERT INTO file_search(rowid, name_key, path_key) VALUES(new.id, new.name_normalized, new.rel_path_normalized); END;
CREATE TRIGGER file_search_delete AFTER DELETE ON files WHEN old.id <= (SELECT built_upto FROM search_build WHERE name='files') BEGIN INSERT INTO file_search(file_search, rowid, name_key, path_key) VALUES('delete', old.id, old.name_normalized, old.rel_path_normalized); END;
CREATE TRIGGER file_search_update AFTER UPDATE OF name_normalized, rel_path_normalized ON files WHEN (old.name_normalized IS NOT new.name_normalized OR old.rel_path_normalized IS NOT new.rel_path_normalized) AND old.id <= (SELECT built_upto FROM search_build WHERE name='files') BEGIN INSERT INTO file_search(file_search, rowid, name_key, path_key) VALUES('delete', old.id, old.name_normalized, old.rel_path_normalized); INSERT INTO file_search(rowid, name_key, path_key) VALUES(new.id, new.name_normalized, new.rel_path_normalized); END;
CREATE INDEX idx_folders_parent_read ON folders(volume_id, parent_id, name_normalized, name, aggregate_size, modified_minute);
CREATE INDEX idx_files_parent_read ON files(volume_id, folder_id, name_normalized, name, size, modified_minute);
CREATE INDEX idx_dirty_folders_queue ON dirty_folders(volume_id, priority DESC, queued_at ASC);
