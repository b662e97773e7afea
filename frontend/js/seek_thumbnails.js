// SEEK thumbnails: the one pipeline behind the panels' thumbnail view, the search popup's image strip
// and the image finder. It keeps recent answers in a memory cache (and the paths without an image in
// a negative cache), looks whole batches up in the thumbnail cache's manifest, queues single requests
// by owner, priority and place on screen and starts at most the worker limit of them, accounts the
// memory of decoded images against the budget, re-checks cached thumbnails in the background and
// writes the trace lines. Images come only from the thumbnail cache (or an answer's data URL).
//
// How a consumer uses it (the image strip and the finder):
//   - A tile is any element inside `#analyzer-search-popup` (owner "popup") or `#image-finder-modal`
//     (owner "finder"); the owner, and with it the priority, follows from where the element sits, so
//     a tile must be in its container before it is queued. Give the tile its title (the file name,
//     as an attribute): it becomes the image's alt text.
//   - Ask for a whole page of tiles first with `lookupThumbnailManifest(tiles)` (each tile carries
//     `data-image-path`): tiles whose thumbnail is cached are shown at once. Then call
//     `enqueueThumbnail(tile, path)` for each tile; the ones already shown or in memory cost nothing.
//   - While the popup is shown its tiles go first and panel requests start only one at a time behind
//     them; finder tiles go before the panels while the finder is shown. Nothing else to mark.
//   - Images shown through the pipeline are registered for the memory budget on load. An image the
//     consumer makes itself is registered with `noteDecodedImage(img, owner)`.
//   - A consumer that fills tiles from an IntersectionObserver registers
//     `setThumbnailReobserver(owner, (tile) => observer.observe(tile))`, so a tile whose image the
//     budget released loads again when it comes back into view.
//   - On close: `releaseThumbnails(owner)`, then `clearThumbnailTimers(owner)` and the consumer's own
//     observers; queued entries of a hidden owner are dropped by the next pump.
//   - `clearThumbnailMemory()` empties the memory cache (a search cleared or hidden with clearing);
//     `forgetThumbnail(path)` drops one path (a deleted item).
//
// The pipeline's parts, each a module of its own below this one: its state and settings
// (seek_thumbnail_state.js), the memory cache, the request queue, the manifest, showing an image,
// the decoded-memory budget, the background verification and the trace. Consumers import this
// module only.
import {clearThumbnailTimers, newThumbnailGeneration, OWNERS, thumbs} from './seek_thumbnail_state.js';
import {forgetDecoded} from './seek_thumbnail_memory.js';

export {
  budgetBytes, clearThumbnailTimers, keyOf, newThumbnailGeneration, ownerOf, ownerVisible, releaseFloorBytes,
  setBackgroundYield, settings, thumbnailTimer, thumbs,
} from './seek_thumbnail_state.js';
export {
  cachedThumbnail, clearThumbnailMemory, forgetThumbnail, isNegative, storeThumbnail,
} from './seek_thumbnail_cache.js';
export {
  checkTraceCompletion, countMemoryShow, logCpu, startThumbnailTrace, thumbnailWorkBusy,
} from './seek_thumbnail_trace.js';
export {
  enforceBudget, noteDecodedImage, releaseImage, releaseThumbnails, setThumbnailReobserver,
} from './seek_thumbnail_memory.js';
export {showThumbnail} from './seek_thumbnail_display.js';
export {
  currentWorkerLimit, enqueueThumbnail, pumpThumbnailQueue, queueCard, queueWithoutElement, unqueueCard,
} from './seek_thumbnail_queue.js';
export {lookupThumbnailManifest} from './seek_thumbnail_manifest.js';
export {noteThumbnailUserActivity, scheduleVerification} from './seek_thumbnail_verify.js';

/**
 * Forgets everything of a closed page: queue, verification, timers, decoded images of the page's
 * own owners. The memory cache stays warm for the next opening.
 */
export function resetThumbnails() {
  newThumbnailGeneration();
  thumbs.verifyRunId += 1;
  thumbs.verifyPending.clear();
  if (thumbs.verifyTimer !== null) window.clearTimeout(thumbs.verifyTimer);
  thumbs.verifyTimer = null;
  if (thumbs.budgetTimer !== null) window.clearTimeout(thumbs.budgetTimer);
  thumbs.budgetTimer = null;
  for (const owner of OWNERS) clearThumbnailTimers(owner);
  for (const [img, entry] of [...thumbs.decoded.entries()]) {
    if (!img.isConnected || entry.owner !== 'finder') forgetDecoded(img);
  }
  thumbs.trace = null;
}
