// Timed decision dialog: a question with buttons whose default answer is
// taken when the countdown runs out, so an unattended run never stalls.
import {positiveNumber, section} from './params.js';

function appendTextWithBreaks(element, text) {
  const lines = String(text ?? '').split('\n');
  lines.forEach((line, i) => {
    if (i > 0) element.appendChild(document.createElement('br'));
    element.appendChild(document.createTextNode(line));
  });
}

export function decisionSeconds(params) {
  return Math.max(1, positiveNumber(section(params, 'backup').preflightConfirmSeconds, 8));
}

// request: {title, message, options: [{value, label}], defaultValue}
export function showTimedBackupDecision(request, params) {
  return new Promise((resolve) => {
    let seconds = decisionSeconds(params);
    const options = Array.isArray(request.options) ? request.options : [];
    const defaultOption = options.find((o) => o.value === request.defaultValue);
    const defaultLabel = defaultOption ? defaultOption.label : String(request.defaultValue);

    const backdrop = document.createElement('div');
    backdrop.className = 'backup-preflight-backdrop';
    const dialog = document.createElement('div');
    dialog.className = 'backup-preflight-dialog';
    dialog.setAttribute('role', 'alertdialog');
    dialog.setAttribute('aria-modal', 'true');
    const title = document.createElement('h3');
    title.textContent = String(request.title ?? '');
    const message = document.createElement('p');
    appendTextWithBreaks(message, request.message);
    const actions = document.createElement('div');
    actions.className = 'backup-preflight-actions';
    const countdown = document.createElement('div');
    countdown.className = 'backup-preflight-countdown';
    const showCountdown = () => {
      countdown.textContent = `Default action in ${seconds}s: ${defaultLabel}`;
    };

    let answered = false;
    let timer = null;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      window.clearInterval(timer);
      backdrop.remove();
      resolve(value);
    };

    let defaultButton = null;
    for (const option of options) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn-analyzer-tool';
      button.dataset.value = option.value;
      button.textContent = String(option.label);
      if (option.value === request.defaultValue) {
        button.classList.add('is-default');
        defaultButton = button;
      }
      button.addEventListener('click', () => answer(option.value));
      actions.appendChild(button);
    }
    showCountdown();
    dialog.append(title, message, actions, countdown);
    backdrop.appendChild(dialog);
    document.body.appendChild(backdrop);
    defaultButton?.focus();

    timer = window.setInterval(() => {
      seconds -= 1;
      if (seconds <= 0) {
        answer(request.defaultValue);
        return;
      }
      showCountdown();
    }, 1000);
  });
}
