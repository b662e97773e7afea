// Number, size and time formatting shared by every region of the page.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// The unit is chosen by powers of 1000 while the value is divided by powers
// of 1024, so 1000 bytes read 0.98 KB; the shown figures depend on that.
function byteUnitIndex(n) {
  return Math.min(4, Math.floor(Math.log10(Math.max(1, n)) / 3));
}

export function formatBytes(n) {
  const value = Number(n);
  if (!Number.isFinite(value) || value < 0) return '0 B';
  const k = byteUnitIndex(value);
  const shown = value / 1024 ** k;
  return `${k === 0 ? shown.toFixed(0) : shown.toFixed(2)} ${BYTE_UNITS[k]}`;
}

export function formatCompactBytes(n) {
  const value = Number(n);
  if (!Number.isFinite(value) || value < 0) return '0 B';
  const k = byteUnitIndex(value);
  const shown = value / 1024 ** k;
  return `${k === 0 ? Math.round(shown) : shown.toFixed(1)} ${BYTE_UNITS[k]}`;
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
         a.getDate() === b.getDate();
}

// `minute` counts minutes since 1970-01-01 UTC, as the file index stores them.
export function formatModifiedMinute(minute, now = new Date()) {
  const m = Number(minute);
  if (!m || !Number.isFinite(m)) return '';
  const when = new Date(m * 60000);
  const time = `${twoDigits(when.getHours())}:${twoDigits(when.getMinutes())}`;
  if (sameDay(when, now)) return `Today ${time}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(when, yesterday)) return `Yesterday ${time}`;
  const day = when.toLocaleDateString(undefined, {month: 'short', day: 'numeric'});
  return `${day} ${time}`;
}

const HTML_ENTITIES = {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'};

export function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => HTML_ENTITIES[c]);
}

// Text of an error as the back-end or a thrown exception carries it.
export function errorText(error) {
  if (error === null || error === undefined) return String(error);
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
