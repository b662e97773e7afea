// The START button's label change: each character flips over to the new one.

const DURATION_MS = 500;
const STAGGER_MS = 18;
const flipGenerations = new WeakMap();
let measureCanvas = null;

function characterWidth(button, ch) {
  measureCanvas ||= document.createElement('canvas');
  const context = measureCanvas.getContext('2d');
  if (!context) return 0;
  const style = window.getComputedStyle(button);
  context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return context.measureText(ch).width;
}

function nextGeneration(button) {
  const generation = (flipGenerations.get(button) || 0) + 1;
  flipGenerations.set(button, generation);
  return generation;
}

// Shows `label` at once, ending any flip that is still running.
export function setPlainLabel(button, label) {
  nextGeneration(button);
  button.dataset.flipTarget = label;
  button.classList.remove('text-flip-host');
  button.textContent = label;
}

export function animateTextFlip(button, label) {
  const previous = button.dataset.flipTarget ?? button.textContent;
  if (previous === label) return;
  button.dataset.flipTarget = label;
  const generation = nextGeneration(button);
  const length = Math.max(previous.length, label.length);
  const inners = [];
  const slots = [];
  for (let i = 0; i < length; i += 1) {
    const oldChar = previous[i] ?? ' ';
    const newChar = label[i] ?? ' ';
    const slot = document.createElement('span');
    slot.className = 'text-flip-slot';
    const width = Math.max(characterWidth(button, oldChar), characterWidth(button, newChar));
    if (width > 0) slot.style.width = `${width}px`;
    const inner = document.createElement('span');
    inner.className = `text-flip-inner ${i % 2 === 0 ? 'flip-up' : 'flip-down'}`;
    inner.style.transitionDuration = `${DURATION_MS}ms`;
    inner.style.transitionDelay = `${i * STAGGER_MS}ms`;
    const pair = i % 2 === 0 ? [oldChar, newChar] : [newChar, oldChar];
    for (const ch of pair) {
      const span = document.createElement('span');
      span.className = 'text-flip-char';
      span.textContent = ch;
      inner.appendChild(span);
    }
    slot.appendChild(inner);
    slots.push(slot);
    inners.push(inner);
  }
  button.replaceChildren(...slots);
  button.classList.add('text-flip-host');
  void button.offsetWidth;  // the start position must be laid out before the transition
  for (const inner of inners) inner.classList.add('animate');
  window.setTimeout(() => {
    if (flipGenerations.get(button) !== generation) return;
    button.textContent = label;
    button.classList.remove('text-flip-host');
  }, DURATION_MS + (length - 1) * STAGGER_MS + 30);
}
