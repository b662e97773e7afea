// The decoded-memory budget of shown thumbnails: each loaded image counted by its pixels, the
// oldest images away from the screen released when the budget is passed, an owner's images trimmed
// on close, and released tiles handed back to their owner to load again when seen.
import {logCpu} from './seek_thumbnail_trace.js';
import {budgetBytes, clearMark, ownerOf, releaseFloorBytes, services, thumbs} from './seek_thumbnail_state.js';

const BUDGET_CHECK_MS = 80;

const log = (line) => services()?.appendConsoleLog(line);

export function forgetDecoded(img) {
  const entry = thumbs.decoded.get(img);
  if (!entry) return;
  thumbs.decoded.delete(img);
  thumbs.decodedBytes -= entry.bytes;
}

/**
 * Counts a loaded image against the decoded-memory budget (natural width × height × 4 bytes).
 * @param {HTMLImageElement} img
 * @param {'seek'|'popup'|'finder'} owner
 */
export function noteDecodedImage(img, owner) {
  forgetDecoded(img);
  const bytes = Math.max(0, img.naturalWidth * img.naturalHeight * 4) || 0;
  thumbs.decoded.set(img, {bytes, owner, lastUsed: performance.now()});
  thumbs.decodedBytes += bytes;
  if (owner === 'seek' && thumbs.firstPaintGeneration !== thumbs.generation && thumbs.trace &&
      thumbs.trace.generation === thumbs.generation) {
    thumbs.firstPaintGeneration = thumbs.generation;
    const trace = thumbs.trace;
    log(`SEEK first thumbnail painted in ${Math.round(performance.now() - thumbs.renderStartedAt)} ms.`);
    log(`SEEK Thumbnail Trace > First paint sources: memory ${trace.memoryHits}, disk ${trace.diskHits}, ` +
        `desktop thumbnails ${trace.shellHits}, generated ${trace.generated}, cache miss ${trace.cacheMisses}, ` +
        `failed ${trace.failures}.`);
    logCpu('first paint');
  }
  if (thumbs.budgetTimer === null) {
    thumbs.budgetTimer = window.setTimeout(() => {
      thumbs.budgetTimer = null;
      enforceBudget();
    }, BUDGET_CHECK_MS);
  }
}

function nearScreen(img, margin) {
  if (!img.isConnected || img.closest('[hidden]')) return false;
  const rect = img.getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0 && img.offsetParent === null) return false;
  return rect.bottom >= -margin && rect.top <= window.innerHeight + margin &&
      rect.right >= -margin && rect.left <= window.innerWidth + margin;
}

function holderOf(img) {
  return img.closest('.analyzer-item-card') ?? img.parentElement;
}

export function releaseImage(img) {
  const entry = thumbs.decoded.get(img);
  forgetDecoded(img);
  const holder = holderOf(img);
  const preview = img.parentElement;
  img.onload = null;
  img.onerror = null;
  img.remove();
  preview?.classList.remove('has-image', 'has-loaded-image', 'landscape', 'portrait');
  if (!holder) return;
  holder.classList.remove('has-loaded-image', 'landscape', 'portrait');
  clearMark(holder);
  if (holder.isConnected) thumbs.reobservers.get(entry?.owner ?? ownerOf(holder))?.(holder);
}

// Oldest first, never an image near the screen; one pass over a snapshot, so it always ends.
export function enforceBudget() {
  for (const img of [...thumbs.decoded.keys()]) {
    if (!img.isConnected) forgetDecoded(img);
  }
  const limit = budgetBytes();
  if (thumbs.decodedBytes <= limit) return;
  const margin = Math.max(window.innerHeight, 600);
  const oldestFirst = [...thumbs.decoded.entries()].sort((a, b) => a[1].lastUsed - b[1].lastUsed);
  for (const [img] of oldestFirst) {
    if (thumbs.decodedBytes <= limit) break;
    if (nearScreen(img, margin)) continue;
    releaseImage(img);
  }
}

/**
 * Trims the decoded images of one owner, oldest first, down to the release floor.
 * @param {'seek'|'popup'|'finder'} owner
 */
export function releaseThumbnails(owner) {
  const floor = releaseFloorBytes();
  for (const img of [...thumbs.decoded.keys()]) {
    if (!img.isConnected) forgetDecoded(img);
  }
  if (thumbs.decodedBytes <= floor) return;
  const oldestFirst = [...thumbs.decoded.entries()].filter(([, entry]) => entry.owner === owner)
      .sort((a, b) => a[1].lastUsed - b[1].lastUsed);
  for (const [img] of oldestFirst) {
    if (thumbs.decodedBytes <= floor) break;
    releaseImage(img);
  }
}

/**
 * Registers how an owner observes its elements again after the budget released their image.
 * @param {'seek'|'popup'|'finder'} owner
 * @param {((element: HTMLElement) => void)|null} observe
 */
export function setThumbnailReobserver(owner, observe) {
  if (observe) thumbs.reobservers.set(owner, observe);
  else thumbs.reobservers.delete(owner);
}
