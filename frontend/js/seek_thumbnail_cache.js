// The thumbnail pipeline's memory cache of answers (newest last, bounded by the settings) and its
// negative cache of paths without an image.
import {isDataUrl, memoryCacheBound} from './thumbnail_rules.js';
import {dynamicBudget, keyOf, services, settings, thumbs} from './seek_thumbnail_state.js';

export function storeThumbnail(key, source) {
  thumbs.cache.delete(key);
  thumbs.cache.set(key, source);
  const bound = memoryCacheBound(settings(), dynamicBudget());
  while (thumbs.cache.size > bound) thumbs.cache.delete(thumbs.cache.keys().next().value);
}

// The cached source of a path, moved to the newest place; null when not in memory.
export function cachedThumbnail(path) {
  const key = keyOf(path);
  const source = thumbs.cache.get(key);
  if (!source) return null;
  thumbs.cache.delete(key);
  thumbs.cache.set(key, source);
  return source;
}

export function isNegative(path) {
  return thumbs.negative.has(keyOf(path));
}

export function clearThumbnailMemory() {
  thumbs.cache.clear();
}

export function forgetThumbnail(path) {
  thumbs.cache.delete(keyOf(path));
  thumbs.negative.delete(keyOf(path));
}

export function sourceOf(answer) {
  const path = answer?.path ?? answer?.filePath ?? null;
  const dataUrl = answer?.data_url ?? answer?.dataUrl ?? null;
  const tier = String(answer?.cache_source ?? answer?.cacheSource ?? '');
  if (typeof path === 'string' && path !== '') {
    return {src: services().convertFileSrc(path), fallback: typeof dataUrl === 'string' && dataUrl ? dataUrl : null,
            tier};
  }
  if (typeof dataUrl === 'string' && dataUrl !== '') return {src: dataUrl, fallback: null, tier};
  return null;
}
