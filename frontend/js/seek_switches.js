// SEEK's view and panel switches, and the mark on the panel button of the slower side: measured by
// the back end when a task opens, or by a load while one panel is shown alone.
import {analyzer, currentConfig, SIDES} from './seek_state.js';

const SLOW_LOAD_MS = 600;

export function updateSwitches() {
  const grid = analyzer.page?.querySelector('.analyzer-grid');
  if (grid) {
    grid.dataset.viewMode = analyzer.viewMode;
    grid.classList.toggle('hide-source', analyzer.hiddenPanels.has('source'));
    grid.classList.toggle('hide-destination', analyzer.hiddenPanels.has('destination'));
  }
  for (const button of analyzer.page?.querySelectorAll('.analyzer-view-btn[data-view-mode]') ?? []) {
    const active = button.dataset.viewMode === analyzer.viewMode;
    button.classList.toggle('is-active', active);
    button.setAttribute('aria-pressed', String(active));
  }
  for (const button of analyzer.page?.querySelectorAll('.analyzer-panel-btn') ?? []) {
    const side = button.dataset.toggleSide;
    const other = side === 'source' ? 'destination' : 'source';
    const hidden = analyzer.hiddenPanels.has(side);
    button.classList.toggle('is-muted', hidden);
    button.disabled = !hidden && analyzer.hiddenPanels.has(other);
    button.setAttribute('aria-pressed', String(!hidden));
  }
}

export function markSlow(side) {
  analyzer.slowPanelSide = side;
  analyzer.page?.querySelector(`.analyzer-panel-btn[data-toggle-side="${side}"]`)?.classList.add('is-slow');
}

export function clearSlowMark() {
  analyzer.slowPanelSide = null;
  for (const button of analyzer.page?.querySelectorAll('.analyzer-panel-btn') ?? []) {
    button.classList.remove('is-slow');
  }
}

export async function runSideBenchmark(taskIndex) {
  let answer;
  try {
    answer = await analyzer.services.invoke('benchmark_seek_read_speed', {config: currentConfig(), taskIndex});
  } catch {
    return;
  }
  if (taskIndex !== analyzer.taskIndex || !answer?.sourceSampled || !answer?.destinationSampled) return;
  const rate = (value) => Math.max(0, Number(value) || 0);
  const source = rate(answer.sourceBytesPerSecond);
  const destination = rate(answer.destinationBytesPerSecond);
  if (source <= 0 || destination <= 0) return;
  clearSlowMark();
  if (source < destination) markSlow('source');
  else if (destination < source) markSlow('destination');
}

export function measureLoad(startedAt) {
  const elapsed = performance.now() - startedAt;
  const visible = SIDES.filter((side) => !analyzer.hiddenPanels.has(side));
  if (visible.length === 1) {
    analyzer.sideLoadTimings[visible[0]] = elapsed;
    if (elapsed > SLOW_LOAD_MS) markSlow(visible[0]);
  }
}
