// The thumbnail manifest: whole pages of elements looked up in the thumbnail cache in batches, the
// cached ones shown at once without a request each.
import {isDataUrl} from './thumbnail_rules.js';
import {keyOf, markShown, services, settings, thumbs, yieldBackgroundWork} from './seek_thumbnail_state.js';
import {storeThumbnail} from './seek_thumbnail_cache.js';
import {isCard, showThumbnail} from './seek_thumbnail_display.js';
import {dropQueued} from './seek_thumbnail_queue.js';

/**
 * Looks the elements' `data-image-path` up in the thumbnail manifest, batch by batch, and shows the
 * elements whose thumbnail is cached (cards in their preview, tiles without an image yet).
 * @param {Iterable<HTMLElement>} elements
 * @returns {Promise<number>} how many elements were shown from the manifest.
 */
export async function lookupThumbnailManifest(elements) {
  thumbs.manifestActive += 1;
  yieldBackgroundWork();
  let shownCount = 0;
  try {
    const groups = new Map();
    for (const element of elements) {
      const path = element?.dataset?.imagePath;
      if (!path || isDataUrl(path)) continue;
      const key = keyOf(path);
      if (thumbs.cache.has(key) || thumbs.stale.has(key)) continue;
      if (!groups.has(key)) groups.set(key, {path, elements: []});
      groups.get(key).elements.push(element);
    }
    const list = [...groups.values()];
    const size = Math.max(1, Math.floor(settings().popupManifestBatch));
    for (let i = 0; i < list.length; i += size) {
      const batch = list.slice(i, i + size);
      if (!batch.some((group) => group.elements.some((element) => element.isConnected))) break;
      let entries = [];
      try {
        entries = await services().invoke('analyzer_thumbnail_manifest_cached',
                                          {request: {paths: batch.map((group) => group.path)}});
      } catch {
        entries = [];
      }
      for (const entry of Array.isArray(entries) ? entries : []) {
        const sourcePath = entry?.source_path ?? entry?.sourcePath;
        const cachePath = entry?.cache_path ?? entry?.cachePath;
        if (!sourcePath || !cachePath || thumbs.stale.has(keyOf(sourcePath))) continue;
        storeThumbnail(keyOf(sourcePath), {src: services().convertFileSrc(cachePath), fallback: null,
                                           tier: 'disk-cache'});
        thumbs.negative.delete(keyOf(sourcePath));
      }
      for (const group of batch) {
        const source = thumbs.cache.get(keyOf(group.path));
        if (!source) continue;
        for (const element of group.elements) {
          if (!element.isConnected) continue;
          if (!isCard(element) && element.querySelector('img')) continue;
          markShown(element, group.path);
          dropQueued(element);
          showThumbnail(element, group.path, source);
          shownCount += 1;
        }
      }
    }
  } finally {
    thumbs.manifestActive -= 1;
  }
  return shownCount;
}
