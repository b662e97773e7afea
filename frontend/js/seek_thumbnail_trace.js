// The thumbnail pipeline's trace lines: where a folder's first painted thumbnails came from, when
// its visible batch completed, and the process's CPU and memory at those moments.
import {ownerVisible, services, thumbs} from './seek_thumbnail_state.js';

const log = (line) => services()?.appendConsoleLog(line);

export function traceOf(generation) {
  return thumbs.trace && thumbs.trace.generation === generation ? thumbs.trace : null;
}

export function countTier(trace, tier) {
  if (!trace) return;
  if (tier === 'disk-cache') trace.diskHits += 1;
  else if (/shell/i.test(tier)) trace.shellHits += 1;
  else if (tier === 'generated') trace.generated += 1;
}

export function startThumbnailTrace() {
  thumbs.trace = {generation: thumbs.generation, memoryHits: 0, diskHits: 0, shellHits: 0, generated: 0,
                  cacheMisses: 0, failures: 0, completed: 0, completedLogged: false};
  thumbs.renderStartedAt = performance.now();
}

// A card shown from memory on entering the screen counts by the tier its image came from.
export function countMemoryShow(source) {
  const trace = traceOf(thumbs.generation);
  if (!trace) return;
  if (source.tier === 'disk-cache') trace.diskHits += 1;
  else if (/shell/i.test(source.tier)) trace.shellHits += 1;
  else trace.memoryHits += 1;
}

export function thumbnailWorkBusy({visibleOnly = false} = {}) {
  if (thumbs.manifestActive > 0 || thumbs.active > 0) return true;
  return thumbs.queue.some((entry) => (visibleOnly
    ? entry.button && entry.priority <= 1 && ownerVisible(entry.owner) : entry.owner === 'seek'));
}

export function checkTraceCompletion() {
  const trace = traceOf(thumbs.generation);
  if (!trace || trace.completedLogged) return;
  if (thumbs.manifestActive > 0 || thumbs.active > 0 || thumbs.queue.some((entry) => entry.owner === 'seek')) return;
  trace.completedLogged = true;
  log(`SEEK Thumbnail Trace > Visible batch complete: ${trace.completed} generated/cache requests; ` +
      `memory ${trace.memoryHits}, disk ${trace.diskHits}, desktop thumbnails ${trace.shellHits}, ` +
      `generated ${trace.generated}, cache miss ${trace.cacheMisses}, failed ${trace.failures}.`);
  logCpu('visible batch complete');
}

// The process's CPU and memory, when this build can tell them; silent otherwise.
export async function logCpu(reason) {
  let answer;
  try {
    answer = await services().invoke('get_process_cpu_usage', {});
  } catch {
    return;
  }
  const cpu = answer?.cpuPercent ?? answer?.cpu_percent;
  if (typeof cpu !== 'number' || !Number.isFinite(cpu)) return;
  const memory = answer?.memoryMb ?? answer?.memory_mb;
  const ram = typeof memory === 'number' && Number.isFinite(memory) ? `, RAM ${Math.round(memory)} MB` : '';
  log(`SEEK Thumbnail Trace > App CPU ${cpu.toFixed(1)}%${ram} (${reason}).`);
}
