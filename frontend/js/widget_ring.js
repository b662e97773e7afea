// What the widget shows, as pure functions of the event payloads.
//
// A backup task reports 0 to 70 while it loads the destination's index, scans and compares, and
// 70 to 100 while it copies, saves the index and completes. The ring gives each part half a turn,
// so a long scan does not look like a finished copy.

export const RING_CIRCUMFERENCE = 251.33;
const LATE_PHASES = new Set(['Copying', 'Saving index', 'Completed']);

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function shownPercent(percent, phase) {
  let p = typeof percent === 'number' && Number.isFinite(percent) ? percent : 0;
  p = clamp(p, 0, 100);
  if (LATE_PHASES.has(phase)) return 50 + clamp(((p - 70) / 30) * 50, 0, 50);
  return clamp((p / 70) * 50, 0, 50);
}

// The arc's dash offset and the centre text for a shown percentage.
export function ringState(shown) {
  const t = clamp(Number.isFinite(shown) ? shown : 0, 0, 100);
  return {offset: RING_CIRCUMFERENCE * (1 - t / 100), text: `${Math.round(t)}%`};
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

// The detail line of a widget_progress payload.
export function detailLine(source, destination) {
  const src = textOf(source);
  const dst = textOf(destination);
  if (src && dst) return `${src} \u2192 ${dst}`;
  return dst || src || '';
}

export function themeName(theme) {
  return theme === 'dark' ? 'dark' : 'light';
}

export function fieldsOf(payload) {
  const object = payload && typeof payload === 'object' ? payload : {};
  return {
    percent: object.percent,
    phase: textOf(object.phase),
    source: textOf(object.source),
    destination: textOf(object.destination),
  };
}

// A press followed by a move farther than this starts a window drag; less stays a click.
export const DRAG_THRESHOLD = 4;

export function movedPastThreshold(from, to) {
  return Math.hypot(to.x - from.x, to.y - from.y) > DRAG_THRESHOLD;
}
