// What the browser host needs from the page in place of the desktop's own windows: the folder
// chooser behind select_folder (the host asks with "host_folder_dialog" and lists folders through
// /host/folders), and the notice shown when this tab's token belongs to an earlier launch.
import * as bridge from './bridge.js';
import {errorText} from './format.js';
import {t} from './languages.js';

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label, onClick, isDefault = false) {
  const node = element('button', `btn-analyzer-tool${isDefault ? ' is-default' : ''}`, label);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

function childPath(parent, name) {
  return parent === '/' ? `/${name}` : `${parent}/${name}`;
}

const openChoosers = new Map();  // choice id -> close function

function showFolderChooser(request) {
  const id = Number(request?.id);
  if (!Number.isInteger(id) || openChoosers.has(id)) return;
  const backdrop = element('div', 'backup-preflight-backdrop host-folder-chooser');
  const dialog = element('div', 'backup-preflight-dialog host-folder-dialog');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const title = element('h3', '', String(request?.title ?? 'Select Folder'));
  const where = element('p', 'host-folder-path');
  // A path typed here is listed by the host like any other: folders only, no link followed.
  const typed = element('form', 'host-folder-typed');
  const field = element('input', 'host-folder-input');
  field.type = 'text';
  field.spellcheck = false;
  field.autocomplete = 'off';
  field.setAttribute('aria-label', t('hostFolderPath'));
  field.placeholder = t('hostFolderPath');
  const go = element('button', 'btn-analyzer-tool host-folder-go', t('hostFolderGo'));
  go.type = 'submit';
  typed.append(field, go);
  typed.addEventListener('submit', (event) => {
    event.preventDefault();
    if (field.value !== '') show(field.value);
  });
  const list = element('ul', 'host-folder-list');
  const status = element('p', 'host-folder-status');
  const actions = element('div', 'backup-preflight-actions');
  let current = typeof request?.start === 'string' ? request.start : '/';
  let parent = null;

  const close = () => {
    openChoosers.delete(id);
    backdrop.remove();
  };
  const answer = async (path) => {
    close();
    try {
      await bridge.hostFetch('/host/folder-answer', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({id, path}),
      });
    } catch (error) {
      // Another tab answered first, or the host has gone; either way nothing is left to do.
      console.warn('folder answer not taken:', errorText(error));
    }
  };

  async function show(path) {
    status.textContent = '';
    let listing;
    try {
      listing = await bridge.hostFetch(`/host/folders?${new URLSearchParams({path})}`);
    } catch (error) {
      status.textContent = errorText(error);
      return;
    }
    current = listing.path;
    parent = listing.parent;
    where.textContent = current;
    field.value = current;
    up.disabled = parent === null;
    list.replaceChildren();
    for (const name of listing.folders) {
      const item = element('li');
      const open = element('button', 'host-folder-entry', name);
      open.type = 'button';
      open.addEventListener('click', () => show(childPath(current, name)));
      item.appendChild(open);
      list.appendChild(item);
    }
    if (listing.folders.length === 0) list.appendChild(element('li', 'host-folder-empty', 'No folders here.'));
    if (listing.unshown > 0) status.textContent = `${listing.unshown} folder(s) with names that cannot be shown.`;
  }

  const up = button('Up', () => {
    if (parent !== null) show(parent);
  });
  actions.append(up, button('Cancel', () => answer(null)), button('Select this folder', () => answer(current), true));
  dialog.append(title, where, typed, list, status, actions);
  backdrop.appendChild(dialog);
  document.body.appendChild(backdrop);
  openChoosers.set(id, close);
  show(current);
}

function showStaleTabNotice(text) {
  if (document.querySelector('.host-stale-tab')) return;
  const backdrop = element('div', 'backup-preflight-backdrop host-stale-tab');
  const dialog = element('div', 'backup-preflight-dialog');
  dialog.setAttribute('role', 'alertdialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.append(element('h3', '', 'This tab is from an earlier launch'), element('p', '', text));
  backdrop.appendChild(dialog);
  document.body.appendChild(backdrop);
}

export function initHostDialogs() {
  if (!bridge.isBrowserHost()) return;
  bridge.onAccessRefused(showStaleTabNotice);
  bridge.listen('host_folder_dialog', (payload) => showFolderChooser(payload));
  bridge.listen('host_folder_dialog_closed', (payload) => openChoosers.get(Number(payload?.id))?.());
}
