// The thumbnail pipeline's state: one record for the caches, the queue, decoded images, the
// verification and the trace; the settings and memory budget it works under; who owns an element
// and whether that owner is on screen; the owners' timers and the generation that voids older work.
import {effectiveMaxMemoryMb, MIB, releaseFloorMb, thumbnailKey, thumbnailSettings} from './thumbnail_rules.js';
import {analyzer} from './seek_state.js';

export const OWNERS = ['popup', 'seek', 'finder'];

export const thumbs = {
  cache: new Map(),  // key -> {src, fallback, tier}; oldest first
  negative: new Set(),
  // Keys the verification found stale: the in-memory manifest would hand the old image back, so
  // they skip it until a request brings a fresh one.
  stale: new Set(),
  queue: [],
  active: 0,
  activeByOwner: {popup: 0, seek: 0, finder: 0},
  manifestActive: 0,
  decoded: new Map(),  // img -> {bytes, owner, lastUsed}; oldest first
  decodedBytes: 0,
  budgetTimer: null,
  generation: 0,
  verifyPending: new Map(),  // key -> {imagePath, button, generation}
  verifyTimer: null,
  verifyRunId: 0,
  lastActivityAt: 0,
  trace: null,
  renderStartedAt: 0,
  firstPaintGeneration: -1,
  reobservers: new Map(),  // owner -> (element) => void
  timers: new Map(),  // owner -> Set of timer ids
};

export const services = () => analyzer.services;

export const byId = (id) => document.getElementById(id);

export function settings() {
  return thumbnailSettings(services()?.appParams);
}

export function dynamicBudget() {
  return services()?.thumbnailMemoryBudgetMb ?? null;
}

export function budgetBytes() {
  return effectiveMaxMemoryMb(settings(), dynamicBudget()) * MIB;
}

export function releaseFloorBytes() {
  return releaseFloorMb(settings(), dynamicBudget()) * MIB;
}

function platform() {
  return services()?.currentPlatform === 'windows' ? 'windows' : 'linux';
}

export function keyOf(path) {
  return thumbnailKey(path, platform());
}

export function backupRunning() {
  return services()?.backupButtonState?.value === 'running';
}

function shown(element) {
  return Boolean(element) && element.isConnected && !element.hidden;
}

export function ownerVisible(owner) {
  if (owner === 'popup') return shown(byId('analyzer-search-popup'));
  if (owner === 'finder') return shown(byId('image-finder-modal'));
  return Boolean(analyzer.page) && analyzer.viewMode === 'thumbnail';
}

export function ownerOf(element) {
  if (element?.closest?.('#analyzer-search-popup')) return 'popup';
  if (element?.closest?.('#image-finder-modal')) return 'finder';
  return 'seek';
}

// ---------- timers of an owner ----------

// A timer that `clearThumbnailTimers(owner)` cancels; it forgets itself when it fires.
export function thumbnailTimer(owner, callback, ms) {
  const set = thumbs.timers.get(owner) ?? new Set();
  thumbs.timers.set(owner, set);
  const id = window.setTimeout(() => {
    set.delete(id);
    callback();
  }, ms);
  set.add(id);
  return id;
}

export function clearThumbnailTimers(owner) {
  for (const id of thumbs.timers.get(owner) ?? []) window.clearTimeout(id);
  thumbs.timers.delete(owner);
}

// ---------- generations and marks ----------

// A folder load or a view switch: older requests are dropped, the queue emptied.
export function newThumbnailGeneration() {
  thumbs.generation += 1;
  thumbs.queue = [];
  return thumbs.generation;
}

export function markShown(element, path) {
  element.dataset.thumbPath = path;
  element.dataset.thumbQueued = '1';
}

export function clearMark(element) {
  if (!element) return;
  delete element.dataset.thumbQueued;
  delete element.dataset.thumbPath;
}

// ---------- the background pass ----------

// The background index pass lives above the pipeline: the page module hands in how it gives way.
let backgroundYield = () => {};

export function setBackgroundYield(callback) {
  backgroundYield = callback;
}

// Requests for what is on screen go first: a running background pass gives way to them.
export function yieldBackgroundWork() {
  backgroundYield();
}
