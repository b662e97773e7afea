// The Console Monitor: the user's running log of back-end and page messages.

// Without a bound a long run would grow the box (and the page's memory)
// forever; the oldest lines go first.
export const MAX_CONSOLE_LINES = 5000;

const KIND_RULES = [
  [/error|failed|failure/i, 'console-log-error'],
  [/warn/i, 'console-log-warn'],
  [/success|successfully|completed|saved|started/i, 'console-log-success'],
  [/update/i, 'console-log-update'],
];

export function consoleKindClass(text) {
  for (const [pattern, kind] of KIND_RULES) {
    if (pattern.test(text)) return kind;
  }
  return 'console-log-info';
}

let scrollPending = false;

// One scroll per frame: a burst of lines then costs one layout, not one each.
function scrollToBottomSoon(box) {
  if (scrollPending) return;
  scrollPending = true;
  window.requestAnimationFrame(() => {
    scrollPending = false;
    box.scrollTop = box.scrollHeight;
  });
}

export function appendConsoleLog(text) {
  const box = document.getElementById('console-monitor-box');
  if (!box) return;
  const message = text === null || text === undefined ? '' : String(text);
  const line = document.createElement('div');
  line.className = `console-log-entry ${consoleKindClass(message)}`;
  line.textContent = message;
  box.appendChild(line);
  while (box.childElementCount > MAX_CONSOLE_LINES) box.firstElementChild.remove();
  scrollToBottomSoon(box);
}
