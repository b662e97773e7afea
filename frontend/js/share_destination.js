// The destination picker of the network-server switches: which task's destination a server
// shares. One destination resolves at once; several open the picker popup; none writes the
// console line and resolves nothing.
import {loadPopupPartial} from './popup_partials.js';

function candidatesOf(profile) {
  const seen = new Set();
  const candidates = [];
  const list = profile?.backup_paths ?? profile?.backupPaths;
  const tasks = Array.isArray(list) ? list : [];
  tasks.forEach((task, index) => {
    const destination = String(task?.destination ?? '').trim();
    if (!destination || seen.has(destination)) return;
    seen.add(destination);
    candidates.push({index, destination});
  });
  return candidates;
}

function pickerEntry(candidate) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'task-picker-item';
  const number = document.createElement('span');
  number.className = 'task-number';
  number.textContent = String(candidate.index + 1);
  const paths = document.createElement('span');
  paths.className = 'task-picker-paths';
  paths.textContent = candidate.destination;
  paths.title = candidate.destination;
  button.append(number, paths);
  return button;
}

// Resolves with a task index, or null when there is nothing to share or the user cancelled.
export async function pickShareDestination(services) {
  let profile = null;
  try {
    profile = await services.invoke('load_profile', {});
  } catch (error) {
    console.error('Failed to load profile for destination picker', error);
  }
  const candidates = candidatesOf(profile);
  if (!candidates.length) {
    services.appendConsoleLog(`SERVER ERROR: ${services.t('noServerDestinationConfigured')}`);
    return null;
  }
  if (candidates.length === 1) return candidates[0].index;

  const modal = await loadPopupPartial('destination-picker-modal');
  const list = modal?.querySelector('#destination-picker-list');
  const cancel = modal?.querySelector('#destination-picker-cancel');
  if (!list || !cancel) return candidates[0].index;
  list.replaceChildren(...candidates.map(pickerEntry));
  modal.hidden = false;
  return new Promise((resolve) => {
    const finish = (value) => {
      modal.hidden = true;
      list.removeEventListener('click', onPick);
      cancel.removeEventListener('click', onCancel);
      resolve(value);
    };
    const onPick = (event) => {
      const entry = event.target.closest('.task-picker-item');
      if (!entry) return;
      finish(candidates[[...list.children].indexOf(entry)]?.index ?? null);
    };
    const onCancel = () => finish(null);
    list.addEventListener('click', onPick);
    cancel.addEventListener('click', onCancel);
  });
}
