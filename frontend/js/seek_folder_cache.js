// SEEK's memory of recent folders: a folder shown again comes from here at once, until a change
// made through the page or a large listing drops it.
import {analyzer, currentConfig, largeFolderSize, seekParam} from './seek_state.js';

function taskPaths(taskIndex) {
  const task = currentConfig()?.backupPaths?.[taskIndex];
  return {source: task?.source ?? '', destination: task?.destination ?? ''};
}

export function folderCacheKey(taskIndex, relPath) {
  const {source, destination} = taskPaths(taskIndex);
  return `${taskIndex}|${source}|${destination}|${relPath}`;
}

const deepCopy = (value) => JSON.parse(JSON.stringify(value));

export function storeFolderResult(result) {
  const taskIndex = Number(result?.task_index ?? result?.taskIndex ?? analyzer.taskIndex);
  const relPath = result?.current_rel_path ?? result?.currentRelPath ?? '';
  const key = folderCacheKey(taskIndex, relPath);
  const cache = analyzer.folderResultCache;
  cache.delete(key);
  if ((result?.rows?.length ?? 0) >= largeFolderSize()) return;
  cache.set(key, deepCopy(result));
  const limit = seekParam('folderMemoryCacheEntries', 32, 4);
  while (cache.size > limit) cache.delete(cache.keys().next().value);
}

export function lookupFolderResult(key) {
  const cache = analyzer.folderResultCache;
  if (!cache.has(key)) return null;
  const entry = cache.get(key);
  cache.delete(key);
  cache.set(key, entry);
  return deepCopy(entry);
}

export function dropCurrentFolderFromCache() {
  analyzer.folderResultCache.delete(folderCacheKey(analyzer.taskIndex, analyzer.relPath));
}
