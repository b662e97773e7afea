// The footer's network-server switches: one per LAN server with a hover card (address, a URL
// that opens in the default browser, a QR code of the URL for phones, the folder it shares), and
// the access button that flips every server between read-only and read-write, with its card:
// whether a password locks the servers (never the password itself), the lock's controls, and the
// folders the running servers share.
import {errorText} from './format.js';
import {onLanguageApplied, t} from './languages.js';

const RESTART_PAUSE_MS = 400;

const PROTOCOLS = [
  {p: 'http', label: 'HTTP', title: 'HTTP REST Server', name: 'HTTP', start: 'start_http_server',
   stop: 'stop_http_server', status: 'get_http_server_status', info: 'get_server_info',
   infoFailure: 'Failed to load server info', sharesTask: true},
  {p: 'smb', label: 'SMB', title: 'SMB Server', name: 'SMB', start: 'start_smb_server',
   stop: 'stop_smb_server', status: 'get_smb_server_status', info: 'get_smb_server_info',
   infoFailure: 'Failed to load SMB server info', sharesTask: false},
  {p: 'webdav', label: 'WebDAV', title: 'WebDAV Server', name: 'WebDAV', start: 'start_webdav_server',
   stop: 'stop_webdav_server', status: 'get_webdav_server_status', info: 'get_webdav_server_info',
   infoFailure: 'Failed to load WebDAV server info', sharesTask: true},
  {p: 'photos', label: 'Photos', title: 'Photos Server', name: 'Photos', start: 'start_photos_server',
   stop: 'stop_photos_server', status: 'get_photos_server_status', info: 'get_photos_server_info',
   infoFailure: 'Failed to load Photos server info', sharesTask: true},
];

const upper = (p) => p.toUpperCase();

// The QR code of a URL as a GIF data URL: level M, one byte-mode segment, 4-pixel modules and a
// 4-pixel margin. Empty when the drawer is not available.
export function qrCodeDataUrl(url) {
  const qrcode = globalThis.qrcode;
  if (typeof qrcode !== 'function') return '';
  const code = qrcode(0, 'M');
  code.addData(url, 'Byte');
  code.make();
  return code.createDataURL(4, 4);
}

function element(tag, {id, className, text, title} = {}) {
  const node = document.createElement(tag);
  if (id) node.id = id;
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (title) node.title = title;
  return node;
}

function buildSwitch(protocol) {
  const {p} = protocol;
  const wrapper = element('div', {id: `${p}-toggle-wrapper`, className: 'server-toggle-wrapper'});
  const button = element('button', {id: `${p}-toggle-btn`, className: 'server-toggle-btn', title: protocol.title});
  button.type = 'button';
  button.dataset.protocol = p;
  button.append(element('span', {className: 'server-toggle-label', text: protocol.label}),
                element('span', {className: 'server-toggle-switch'}));
  const popup = element('div', {id: `${p}-info-popup`, className: 'server-info-popup'});
  const qr = element('img', {id: `${p}-qr-code`, className: 'server-qr-code'});
  qr.width = 80;
  qr.height = 80;
  qr.alt = '';
  const texts = element('div', {className: 'server-info-texts'});
  texts.append(element('div', {id: `${p}-server-ip`, className: 'server-ip', text: '...'}),
               element('div', {id: `${p}-server-url`, className: 'server-url', text: '...'}),
               element('div', {id: `${p}-server-folder`, className: 'server-folder'}));
  popup.append(qr, texts);
  wrapper.append(button, popup);
  return wrapper;
}

function button(id, className) {
  const node = element('button', {id, className});
  node.type = 'button';
  return node;
}

function buildAccessCard() {
  const card = element('div', {id: 'access-info-popup', className: 'server-info-popup access-card'});
  const form = element('form', {id: 'access-password-form', className: 'access-password-form'});
  form.hidden = true;
  const input = element('input', {id: 'access-password-input', className: 'access-password-input'});
  input.type = 'password';
  input.autocomplete = 'new-password';
  form.append(input, button('access-password-save', 'access-card-btn access-card-primary'),
              button('access-password-cancel', 'access-card-btn'));
  form.querySelector('#access-password-save').type = 'submit';
  const actions = element('div', {className: 'access-card-actions'});
  actions.append(button('access-lock-btn', 'access-card-btn access-card-primary'),
                 button('access-change-password-btn', 'access-card-btn'),
                 button('access-remove-password-btn', 'access-card-btn'));
  card.append(element('div', {id: 'access-card-title', className: 'server-ip'}),
              element('div', {id: 'access-password-state', className: 'access-password-state'}),
              actions, form,
              element('div', {id: 'access-shared-folders', className: 'access-shared-folders'}));
  return card;
}

export function initServerSwitches(services) {
  const container = document.getElementById('server-toggles');
  if (!container) return null;
  const running = Object.fromEntries(PROTOCOLS.map(({p}) => [p, false]));
  let readOnly = true;
  let lockedWithPassword = false;  // locked, and a password is stored
  let passwordAction = null;  // 'lock' or 'change' while the password form is open
  const folders = Object.fromEntries(PROTOCOLS.map(({p}) => [p, '']));
  const byName = Object.fromEntries(PROTOCOLS.map((protocol) => [protocol.p, protocol]));
  const urlHandlers = new Map();

  for (const protocol of PROTOCOLS) container.appendChild(buildSwitch(protocol));
  const access = element('button', {id: 'access-mode-btn', className: 'server-toggle-btn access-mode-icon-btn',
                                    title: 'Read Only'});
  access.type = 'button';
  access.appendChild(element('i', {className: 'fa-solid fa-eye'}));
  const accessWrapper = element('div', {id: 'access-toggle-wrapper', className: 'server-toggle-wrapper'});
  accessWrapper.append(access, buildAccessCard());
  container.appendChild(accessWrapper);
  const byId = (id) => document.getElementById(id);

  function showFolders() {
    const list = byId('access-shared-folders');
    const lines = PROTOCOLS.filter(({p}) => running[p] && folders[p]).map(({p, name}) => {
      const line = element('div', {className: 'access-shared-folder'});
      line.append(element('span', {className: 'access-shared-label', text: `${t('sharedFolder')} (${name}): `}),
                  element('span', {className: 'access-shared-path', text: folders[p]}));
      return line;
    });
    if (lines.length === 0) lines.push(element('div', {className: 'access-shared-folder', text: t('noServerRunning')}));
    list.replaceChildren(...lines);
    for (const {p} of PROTOCOLS) {
      const folder = byId(`${p}-server-folder`);
      folder.textContent = folders[p] ? `${t('sharedFolder')}: ${folders[p]}` : '';
    }
  }

  function showLock() {
    byId('access-card-title').textContent = t('serverAccessTitle');
    const state = byId('access-password-state');
    state.textContent = t(lockedWithPassword ? 'passwordIsSet' : 'passwordNotSet');
    state.classList.toggle('access-password-set', lockedWithPassword);
    byId('access-lock-btn').textContent = t('lockWithPassword');
    byId('access-change-password-btn').textContent = t('changePassword');
    byId('access-remove-password-btn').textContent = t('removePassword');
    byId('access-password-save').textContent = t('savePassword');
    byId('access-password-cancel').textContent = t('cancel');
    byId('access-password-input').placeholder = t('newPassword');
    byId('access-lock-btn').hidden = lockedWithPassword || passwordAction !== null;
    byId('access-change-password-btn').hidden = !lockedWithPassword || passwordAction !== null;
    byId('access-remove-password-btn').hidden = !lockedWithPassword || passwordAction !== null;
    byId('access-password-form').hidden = passwordAction === null;
    accessWrapper.classList.toggle('access-card-open', passwordAction !== null);
    showFolders();
  }

  function openPasswordForm(action) {
    passwordAction = action;
    byId('access-password-input').value = '';
    showLock();
    byId('access-password-input').focus();
  }

  function closePasswordForm() {
    passwordAction = null;
    byId('access-password-input').value = '';
    showLock();
  }

  // Every change goes through update_server_config; the servers read it at their next request.
  async function changeLock(args, done) {
    try {
      await services.invoke('update_server_config', {readOnly: null, ...args});
    } catch (error) {
      console.error('Failed to change the server password', error);
      services.appendConsoleLog(`SERVER ERROR: Failed to change the server password - ${errorText(error)}`);
      return false;
    }
    lockedWithPassword = Boolean(args.password);
    services.appendConsoleLog(done);
    closePasswordForm();
    return true;
  }

  byId('access-lock-btn').addEventListener('click', () => openPasswordForm('lock'));
  byId('access-change-password-btn').addEventListener('click', () => openPasswordForm('change'));
  byId('access-password-cancel').addEventListener('click', closePasswordForm);
  byId('access-remove-password-btn').addEventListener('click', () =>
    changeLock({locked: false, password: ''}, 'SERVER: Password removed; the servers are open to the network.'));
  byId('access-password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const password = byId('access-password-input').value;
    if (!password) return;
    if (passwordAction === 'lock') {
      changeLock({locked: true, password}, 'SERVER: The servers are locked with a password.');
    } else {
      changeLock({locked: null, password}, 'SERVER: Server password changed.');
    }
  });
  // The settings may have changed elsewhere (the File Browser's own commands, another window).
  accessWrapper.addEventListener('mouseenter', async () => {
    if (passwordAction !== null) return;
    try {
      const config = await services.invoke('get_server_config', {});
      lockedWithPassword = Boolean(config?.has_password) && Boolean(config?.locked);
      if (passwordAction === null) showLock();
    } catch (error) {
      console.error('Failed to load server config', error);
    }
  });
  onLanguageApplied(showLock);
  showLock();

  function refreshServerToggleUI(p, isRunning) {
    const button = document.getElementById(`${p}-toggle-btn`);
    if (!button) return;
    button.classList.toggle('active', isRunning);
    button.title = `${upper(p)} server is ${isRunning ? 'running' : 'stopped'}`;
    if (!isRunning) folders[p] = '';
    showFolders();
  }

  function setUrl(p, url) {
    const link = document.getElementById(`${p}-server-url`);
    const old = urlHandlers.get(p);
    if (old) link.removeEventListener('click', old);
    urlHandlers.delete(p);
    link.textContent = url || '...';
    if (!url) {
      link.classList.remove('server-url-clickable');
      link.removeAttribute('title');
      return;
    }
    link.classList.add('server-url-clickable');
    link.title = `Open ${url} in default browser`;
    const handler = (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (services.isBrowserHost?.()) {
        window.open(url, '_blank', 'noopener,noreferrer');
        return;
      }
      services.invoke('open_external_url', {url}).catch((error) => {
        console.error('Failed to open URL in default browser', error);
        services.appendConsoleLog?.(`Could not open ${url}: ${errorText(error)}`);
      });
    };
    link.addEventListener('click', handler);
    urlHandlers.set(p, handler);
  }

  async function updateInfo(p) {
    const protocol = byName[p];
    try {
      const info = await services.invoke(protocol.info, {});
      document.getElementById(`${p}-server-ip`).textContent = info?.ip ? String(info.ip) : '...';
      const url = info?.url ? String(info.url) : '';
      setUrl(p, url);
      folders[p] = info?.folder ? String(info.folder) : '';
      showFolders();
      if (url) {
        const source = qrCodeDataUrl(url);
        if (source) document.getElementById(`${p}-qr-code`).src = source;
      }
    } catch (error) {
      console.error(protocol.infoFailure, error);
    }
  }

  async function toggleServer(p) {
    const protocol = byName[p];
    const button = document.getElementById(`${p}-toggle-btn`);
    if (button.classList.contains('loading')) return;
    const wanted = !running[p];
    button.classList.add('loading');
    button.title = `${wanted ? 'Starting' : 'Stopping'} ${upper(p)}...`;
    try {
      if (wanted) {
        let args = {};
        if (protocol.sharesTask) {
          const taskIndex = await services.pickShareDestination();
          if (taskIndex === null || taskIndex === undefined) {
            button.title = `${upper(p)} server is stopped`;
            return;
          }
          args = {taskIndex};
        }
        services.appendConsoleLog(`SERVER: Starting ${upper(p)} service...`);
        await services.invoke(protocol.start, args);
        running[p] = true;
        services.appendConsoleLog(`SERVER: ${upper(p)} service started successfully.`);
        updateInfo(p);
      } else {
        services.appendConsoleLog(`SERVER: Stopping ${upper(p)} service...`);
        await services.invoke(protocol.stop, {});
        running[p] = false;
        services.appendConsoleLog(`SERVER: ${upper(p)} service stopped.`);
      }
      refreshServerToggleUI(p, running[p]);
    } catch (error) {
      console.error(`Failed to toggle ${upper(p)} server`, error);
      services.appendConsoleLog(`SERVER ERROR: Failed to toggle ${upper(p)} - ${errorText(error)}`);
      refreshServerToggleUI(p, running[p]);
    } finally {
      button.classList.remove('loading');
    }
  }

  function showAccess() {
    access.classList.toggle('access-read-write', !readOnly);
    access.querySelector('i').className = readOnly ? 'fa-solid fa-eye' : 'fa-solid fa-pen-to-square';
    access.title = readOnly ? 'Read Only' : 'Read Write';
  }

  async function restartServer(p) {
    const protocol = byName[p];
    try {
      await services.invoke(protocol.stop, {});
    } catch (error) {
      console.error(`Failed to stop ${upper(p)} server`, error);
    }
    running[p] = false;
    refreshServerToggleUI(p, false);
    await new Promise((resolve) => setTimeout(resolve, RESTART_PAUSE_MS));
    try {
      await services.invoke(protocol.start, {});
      running[p] = true;
      refreshServerToggleUI(p, true);
      updateInfo(p);
    } catch (error) {
      console.error(`Failed to restart ${upper(p)} server`, error);
      services.appendConsoleLog(`SERVER ERROR: Failed to restart ${upper(p)} server - ${errorText(error)}`);
    }
  }

  async function toggleAccess() {
    const wanted = !readOnly;
    try {
      await services.invoke('update_server_config', {readOnly: wanted, locked: null, password: null});
    } catch (error) {
      console.error('Failed to toggle access mode', error);
      services.appendConsoleLog(`SERVER ERROR: Failed to toggle access mode - ${errorText(error)}`);
      return;
    }
    readOnly = wanted;
    showAccess();
    services.appendConsoleLog(`SERVER: Access changed to ${readOnly ? 'Read Only' : 'Read Write'}`);
    await Promise.all(PROTOCOLS.filter(({p}) => running[p]).map(({p}) => restartServer(p)));
  }

  for (const {p} of PROTOCOLS) {
    document.getElementById(`${p}-toggle-btn`).addEventListener('click', () => toggleServer(p));
  }
  access.addEventListener('click', toggleAccess);

  async function start() {
    try {
      const config = await services.invoke('get_server_config', {});
      readOnly = Boolean(config?.read_only);
      lockedWithPassword = Boolean(config?.has_password) && Boolean(config?.locked);
      showAccess();
      showLock();
    } catch (error) {
      console.error('Failed to load server config', error);
    }
    for (const protocol of PROTOCOLS) {
      try {
        running[protocol.p] = Boolean(await services.invoke(protocol.status, {}));
        refreshServerToggleUI(protocol.p, running[protocol.p]);
        if (running[protocol.p]) updateInfo(protocol.p);
      } catch (error) {
        console.error(`Failed to load ${protocol.name} server status`, error);
      }
    }
  }

  start();
  return {refreshServerToggleUI, toggleServer, updateInfo};
}
