// Stand-in for the shell's page bridge (js/bridge.js) in page tests: the same
// exports and calling shapes; commands are answered from a table the test sets
// up, and the test pushes events by hand.
const fake = window.__kelFake;

function clone(value) {
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}

// An entry answers by the value of one argument (`keyedBy`, a dotted path such as
// "request.relPath") when the page may ask the same thing more or less often than the test can
// foresee, a background pass for one; a value it has no answer for is an unknown command.
function nextEntry(command, args) {
  const entry = fake.table[command];
  if (entry && typeof entry.keyedBy === 'string') {
    const key = entry.keyedBy.split('.').reduce((value, name) => value?.[name], args);
    return Object.hasOwn(entry.answers, String(key)) ? entry.answers[String(key)] : undefined;
  }
  if (entry && Array.isArray(entry.sequence)) {
    return entry.sequence.length > 1 ? entry.sequence.shift() : entry.sequence[0];
  }
  return entry;
}

export function invoke(command, args = {}) {
  fake.calls.push({command, args: clone(args), at: Date.now()});
  const entry = nextEntry(command, args);
  if (entry === undefined) return Promise.reject(`Command ${command} not found`);
  if (entry.hang) return new Promise(() => {});
  const answer = () => ('error' in entry ? Promise.reject(entry.error) : Promise.resolve(clone(entry.result)));
  if (entry.delayMs) return new Promise((r) => setTimeout(r, entry.delayMs)).then(answer);
  if (entry.gate) return opened(entry.gate).then(answer);
  return answer();
}

// An answer held until the test opens its gate (`window.__kelFake.gates[name] = true`): the test
// sees the state before the answer changes it, however slow the machine.
function opened(name) {
  return new Promise((resolve) => {
    const check = () => (fake.gates?.[name] ? resolve() : setTimeout(check, 10));
    check();
  });
}

export function listen(event, handler) {
  (fake.listeners[event] ||= []).push(handler);
  return () => {
    fake.listeners[event] = (fake.listeners[event] || []).filter((h) => h !== handler);
  };
}

export function convertFileSrc(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

// The page runs as in the desktop host: no browser-host routes, no token to refuse.
export function isBrowserHost() {
  return false;
}

export function hostFetch(path) {
  return Promise.reject(`no browser host route ${path} in page tests`);
}

export function onAccessRefused() {}

fake.emit = (event, payload) => {
  for (const handler of fake.listeners[event] || []) handler(clone(payload), event);
};

export function withLaunchToken(address) {
  return `${address}${String(address).includes('?') ? '&' : '?'}token=recorded`;
}
