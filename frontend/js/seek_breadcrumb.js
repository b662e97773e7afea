// SEEK's breadcrumb: the task and the folders down to the open one, with the dot that tells the
// index's health.
import {errorText} from './format.js';
import {analyzer, analyzerShown, currentConfig} from './seek_state.js';

const byId = (id) => document.getElementById(id);

export function renderBreadcrumb() {
  const nav = byId('analyzer-breadcrumb');
  if (!nav) return;
  const crumbs = [{path: '', label: `Task ${analyzer.taskIndex + 1}`}];
  if (analyzer.hiddenPanels.has('source')) crumbs[0].label += ' DST';
  else if (analyzer.hiddenPanels.has('destination')) crumbs[0].label += ' SRC';
  let path = '';
  for (const segment of analyzer.relPath.split('/').filter((s) => s !== '')) {
    path = path === '' ? segment : `${path}/${segment}`;
    crumbs.push({path, label: segment});
  }
  const nodes = [];
  crumbs.forEach((crumb, i) => {
    if (i > 0) {
      const separator = document.createElement('span');
      separator.className = 'breadcrumb-separator';
      const chevron = document.createElement('i');
      chevron.className = 'fa-solid fa-chevron-right';
      separator.appendChild(chevron);
      nodes.push(separator);
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'analyzer-crumb';
    button.dataset.relPath = crumb.path;
    button.title = `/${crumb.path}`;
    if (crumb.path === analyzer.relPath) button.classList.add('is-current');
    if (i === 0) {
      const drive = document.createElement('i');
      drive.className = 'fa-solid fa-hard-drive';
      button.appendChild(drive);
      button.appendChild(healthDot());
    }
    button.appendChild(document.createTextNode(crumb.label));
    nodes.push(button);
  });
  nav.replaceChildren(...nodes);
  nav.scrollLeft = nav.scrollWidth;
}

function healthDot() {
  const dot = document.createElement('span');
  paintHealthDot(dot);
  return dot;
}

function paintHealthDot(dot) {
  const {status, detail} = analyzer.indexHealth;
  dot.className = `analyzer-index-health-dot is-${status}`;
  dot.title = detail;
  dot.setAttribute('aria-label', `Index: ${status}`);
}

export function setIndexHealth(status, detail) {
  const known = ['ready', 'updating', 'stale', 'error'];
  const chosen = known.includes(status) ? status : 'error';
  analyzer.indexHealth = {status: chosen, detail: detail || `Index: ${chosen}`};
  const dot = analyzer.page?.querySelector('.analyzer-index-health-dot');
  if (dot) paintHealthDot(dot);
  else if (analyzerShown()) renderBreadcrumb();
}

export async function refreshIndexHealth() {
  const taskIndex = analyzer.taskIndex;
  let status;
  let detail;
  try {
    const answer = await analyzer.services.invoke('analyzer_index_health', {config: currentConfig(), taskIndex});
    status = answer?.status || 'error';
    detail = answer?.detail || 'Cannot read index status.';
  } catch (error) {
    status = 'error';
    detail = errorText(error);
  }
  if (taskIndex === analyzer.taskIndex) setIndexHealth(status, detail);
}
