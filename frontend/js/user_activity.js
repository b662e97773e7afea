// Tells the back-end when the user starts and stops working, so a running
// backup copies more gently while someone uses the machine.
import {section} from './params.js';

export function idleSeconds(params) {
  const n = Number(section(params, 'backup').userActivityIdleSeconds);
  return Math.max(1, Number.isFinite(n) && n !== 0 ? n : 3);
}

export function initUserActivity(services) {
  let active = false;
  let idleTimer = null;
  const send = (value) => services.invoke('set_backup_user_active', {active: value}).catch(() => {});
  const markUserActive = () => {
    if (idleTimer !== null) window.clearTimeout(idleTimer);
    if (!active) {
      active = true;
      send(true);
    }
    idleTimer = window.setTimeout(() => {
      idleTimer = null;
      active = false;
      send(false);
    }, idleSeconds(services.appParams) * 1000);
  };
  for (const type of ['pointermove', 'pointerdown', 'keydown', 'wheel']) {
    document.addEventListener(type, markUserActive, {passive: true});
  }
}
