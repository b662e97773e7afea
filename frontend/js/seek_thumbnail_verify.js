// The background check of cached thumbnails: while the user is idle, no backup runs and the visible
// work is done, the cards' cache entries are compared with their files in throttled batches, and a
// card showing an outdated image asks for a fresh one.
import {isDataUrl} from './thumbnail_rules.js';
import {
  backupRunning, clearMark, keyOf, ownerVisible, services, thumbnailTimer, thumbs,
} from './seek_thumbnail_state.js';
import {thumbnailWorkBusy} from './seek_thumbnail_trace.js';
import {pumpThumbnailQueue, queueCard} from './seek_thumbnail_queue.js';

// How the check paces itself: it waits after cards are shown, retries while the page is busy, waits
// anew after the user's turn, and asks for a batch of paths at a time with a pause between two.
const PACE = {delayMs: 3000, retryMs: 1500, quietMs: 1200, activityDelayMs: 2500, batch: 32, pauseMs: 120};

const log = (line) => services()?.appendConsoleLog(line);

/**
 * Schedules a background check that the cached thumbnails of these cards still match their files.
 * @param {Iterable<HTMLElement>} cards elements with `data-image-path`.
 */
export function scheduleVerification(cards) {
  let added = false;
  for (const card of cards) {
    const path = card?.dataset?.imagePath;
    if (!path || isDataUrl(path)) continue;
    thumbs.verifyPending.set(keyOf(path), {imagePath: path, button: card, generation: thumbs.generation});
    added = true;
  }
  if (added) restartVerificationWait(PACE.delayMs);
}

function restartVerificationWait(ms) {
  if (thumbs.verifyTimer !== null) window.clearTimeout(thumbs.verifyTimer);
  const generation = thumbs.generation;
  thumbs.verifyTimer = window.setTimeout(() => {
    thumbs.verifyTimer = null;
    startVerification(generation);
  }, ms);
}

// The user's turn: a running check stops at its next batch and the wait starts again.
export function noteThumbnailUserActivity(restart = false) {
  thumbs.lastActivityAt = performance.now();
  if (!restart) return;
  thumbs.verifyRunId += 1;
  if (thumbs.verifyPending.size > 0) restartVerificationWait(PACE.activityDelayMs);
}

function verificationAbandoned(generation) {
  return generation !== thumbs.generation || !ownerVisible('seek');
}

function startVerification(generation) {
  if (verificationAbandoned(generation)) return;
  const userActive = performance.now() - thumbs.lastActivityAt < PACE.quietMs;
  if (backupRunning() || thumbnailWorkBusy({visibleOnly: true}) || userActive) {
    thumbs.verifyTimer = window.setTimeout(() => {
      thumbs.verifyTimer = null;
      startVerification(generation);
    }, PACE.retryMs);
    return;
  }
  runVerification(generation);
}

async function runVerification(generation) {
  thumbs.verifyRunId += 1;
  const runId = thumbs.verifyRunId;
  const entries = [...thumbs.verifyPending.entries()].filter(([, entry]) => entry.generation === generation);
  for (const [key] of entries) thumbs.verifyPending.delete(key);
  let valid = 0;
  let stale = 0;
  let checked = 0;
  const putBack = (from) => {
    for (const [key, entry] of entries.slice(from)) {
      if (!thumbs.verifyPending.has(key)) thumbs.verifyPending.set(key, entry);
    }
  };
  const stopped = () => runId !== thumbs.verifyRunId || generation !== thumbs.generation || backupRunning();
  for (let i = 0; i < entries.length; i += PACE.batch) {
    if (stopped()) {
      putBack(i);
      if (generation === thumbs.generation) restartVerificationWait(PACE.activityDelayMs);
      return;
    }
    const batch = entries.slice(i, i + PACE.batch);
    let answer = [];
    try {
      answer = await services().invoke('analyzer_thumbnail_manifest',
                                       {request: {paths: batch.map(([, entry]) => entry.imagePath)}});
    } catch {
      answer = [];
    }
    const fresh = new Set((Array.isArray(answer) ? answer : [])
        .filter((entry) => (entry?.cache_path ?? entry?.cachePath))
        .map((entry) => keyOf(entry?.source_path ?? entry?.sourcePath ?? '')));
    const requeued = [];
    for (const [key, entry] of batch) {
      checked += 1;
      if (fresh.has(key)) {
        valid += 1;
        continue;
      }
      stale += 1;
      // Only an image taken from the cache is outdated; a card not made yet is merely missing, and
      // an image sent inline (a small GIF) has no cache entry to be checked.
      const held = thumbs.cache.get(key);
      thumbs.cache.delete(key);
      if (!held || isDataUrl(held.src) || held.tier === 'source') continue;
      thumbs.stale.add(key);
      if (entry.button?.isConnected && entry.generation === thumbs.generation &&
          entry.button.querySelector('img')) {
        requeued.push(entry.button);
      }
    }
    // A card showing an outdated image asks again at once: that request makes the new one.
    for (const card of requeued) {
      clearMark(card);
      queueCard(card, 1);
    }
    if (requeued.length > 0) pumpThumbnailQueue();
    if (i + PACE.batch < entries.length) {
      await new Promise((resolve) => thumbnailTimer('seek', resolve, PACE.pauseMs));
    }
  }
  log(`SEEK Thumbnail Trace > Background fingerprint verification complete: ${valid} valid, ${stale} ` +
      `stale/missing (${checked} checked in throttled batches).`);
}
