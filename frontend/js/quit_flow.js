// Quitting: save the profile (for at most a second), play the closing
// animation, then ask the back-end to end the process.
import {errorText} from './format.js';

const SAVE_RACE_MS = 1000;
const QUIT_ANIMATION_MS = 420;

const delay = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms));

export function createQuitFlow(services) {
  let closing = false;

  async function saveWithDeadline(config) {
    const log = services.appendConsoleLog;
    let saveResult = 'not_started';
    const save = services.invoke('save_profile_quiet', {config}).then((path) => {
      saveResult = 'success';
      log('[Window] save_profile_quiet success');
      return path;
    }, (error) => {
      saveResult = 'error';
      log(`[Window] save_profile_quiet error: ${errorText(error)}`);
      return null;
    });
    // The timer is left running: its line tells, even after a fast save, how
    // the save stood at the deadline.
    const timeout = new Promise((resolve) => {
      window.setTimeout(() => {
        log(`[Window] save_profile_quiet timeout fired, saveResult=${saveResult}`);
        resolve('timeout');
      }, SAVE_RACE_MS);
    });
    const result = await Promise.race([save, timeout]);
    log(`[Window] Promise.race resolved with: ${result}`);
  }

  async function quitApplication() {
    const log = services.appendConsoleLog;
    log(`[Window] quitApplication called, applicationClosing=${closing}`);
    if (closing) {
      log('[Window] quitApplication aborted, already closing');
      return;
    }
    closing = true;
    // From now on the window's own close request is no longer the page's to refuse.
    services.releaseWindowCloseRequest?.();
    log('[Window] Quit requested, saving state...');
    services.cancelPendingTimers();
    log('[Window] about to save_profile_quiet');
    let config = null;
    try {
      config = services.collectBackupConfig();
      log('[Window] boundCollectBackupConfig done');
    } catch (error) {
      log(`[Window] boundCollectBackupConfig error: ${errorText(error)}`);
    }
    if (config) await saveWithDeadline(config);
    else log('[Window] skipping save_profile_quiet due to config error');
    document.documentElement.classList.add('window-quitting');
    await delay(QUIT_ANIMATION_MS);
    log('[Window] about to quit_app');
    try {
      await services.invoke('quit_app', {});
    } catch (error) {
      log(`[Window] quit_app error: ${errorText(error)}`);
    }
    log('[Window] quit_app done');
  }

  return {quitApplication, isClosing: () => closing};
}
