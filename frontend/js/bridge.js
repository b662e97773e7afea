// The pages' one way to reach the back-end, the same in both hosts:
//   invoke(command, args)   -> Promise of the command's JSON reply; rejects with the error text.
//   listen(event, handler)  -> unlisten function; handler(payload, eventName) for every emission.
//   emit(event, payload)    -> Promise; broadcasts an event to every window.
//   convertFileSrc(path)    -> URL under which the host serves a cached thumbnail file.
//   currentWindowLabel()    -> "main" or "widget".
//   isBrowserHost()         -> true when the pages are served to an ordinary browser.
//   hostFetch(path, init)   -> fetch() of a browser host route (/host/...) with the launch token.
//   onAccessRefused(fn)     -> fn(text) once, when the host refuses this tab's token (a tab left
//                              from an earlier launch).
// Built-in shell commands go through invoke() under their "plugin:<group>|<name>" keys.
//
// Desktop host (WebKitGTK): commands travel through the "kel" script-message handler, whose reply
// is a JSON text {ok, value} or {ok: false, error}; events arrive as calls of
// window.__kelBridge.deliver(name, payload) made by the host.
// Browser host: commands are POSTs to /ipc/<command> carrying the launch token; events come from
// the server-sent event stream /ipc/events. The token comes from the page address (?token=) and is
// kept for the rest of the browser session so that page reloads and popups keep working.

const handlers = new Map();  // event name -> Set of handlers

const messageHandler = globalThis.webkit?.messageHandlers?.kel;
const isDesktop = Boolean(messageHandler);

const TOKEN_KEY = 'kelvorant-token';

const CONNECTION_KEY = 'kelvorant-connection';

// This tab's own id, sent with its commands and its event stream: the browser host sends the
// events that answer a request of this tab (search hits, say) to this tab alone, and shows a
// folder chooser again after a reload of the tab it was shown in, not in a tab opened later.
const CONNECTION_ID = (() => {
  try {
    const kept = sessionStorage.getItem(CONNECTION_KEY);
    if (kept) return kept;
  } catch {
    // without session storage every page load is a connection of its own
  }
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  const made = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  try {
    sessionStorage.setItem(CONNECTION_KEY, made);
  } catch {
    // as above
  }
  return made;
})();

export function isBrowserHost() {
  return !isDesktop;
}

let refusedText = null;
const refusalHandlers = new Set();

export function onAccessRefused(handler) {
  if (refusedText !== null) handler(refusedText);
  else refusalHandlers.add(handler);
}

// A refused token never becomes valid again: the host made a new one at its start.
function noteRefusal(response, text) {
  if (response.status !== 403 || response.headers.get('X-Kel-Refused') !== 'token') return;
  if (refusedText !== null) return;
  refusedText = text;
  for (const handler of refusalHandlers) {
    try {
      handler(text);
    } catch (error) {
      console.error('access refusal handler failed:', error);
    }
  }
  refusalHandlers.clear();
  eventSource?.close();
}

function browserToken() {
  const fromUrl = new URLSearchParams(globalThis.location?.search ?? '').get('token');
  try {
    if (fromUrl) {
      sessionStorage.setItem(TOKEN_KEY, fromUrl);
      return fromUrl;
    }
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return fromUrl ?? '';
  }
}

export function currentWindowLabel() {
  if (globalThis.__KEL_WINDOW_LABEL__) return globalThis.__KEL_WINDOW_LABEL__;
  const path = globalThis.location?.pathname ?? '';
  return path.endsWith('/kelVORANT_Widget.html') ? 'widget' : 'main';
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

async function invokeDesktop(command, args) {
  let answer;
  try {
    answer = await messageHandler.postMessage(JSON.stringify({cmd: command, args}));
  } catch (error) {
    throw errorText(error);
  }
  const reply = JSON.parse(answer);
  if (reply.ok) return reply.value;
  throw reply.error;
}

async function invokeBrowser(command, args) {
  let response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Kel-Token': browserToken(),
        'X-Kel-Window': currentWindowLabel(),
        'X-Kel-Connection': CONNECTION_ID,
      },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw errorText(error);
  }
  const text = await response.text();
  let body;
  try {
    body = text === '' ? null : JSON.parse(text);
  } catch {
    body = text;
  }
  if (response.ok) return body;
  const error = typeof body === 'string' ? body : errorText(body);
  noteRefusal(response, error);
  throw error;
}

export async function hostFetch(path, init = {}) {
  const headers = {...(init.headers ?? {}), 'X-Kel-Token': browserToken()};
  const response = await fetch(path, {...init, headers});
  if (!response.ok) {
    const text = await response.text();
    let error = text;
    try {
      error = JSON.parse(text);
    } catch {
      // a plain-text answer is its own message
    }
    noteRefusal(response, String(error));
    throw String(error);
  }
  return response.json();
}

export function invoke(command, args = {}) {
  const payload = args ?? {};
  return isDesktop ? invokeDesktop(command, payload) : invokeBrowser(command, payload);
}

function deliver(name, payload) {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload, name);
    } catch (error) {
      console.error(`listener of ${name} failed:`, error);
    }
  }
}

let eventSource = null;

function openEventStream() {
  if (isDesktop || eventSource || typeof EventSource === 'undefined') return;
  const query = new URLSearchParams({token: browserToken(), window: currentWindowLabel(),
                                     connection: CONNECTION_ID});
  eventSource = new EventSource(`/ipc/events?${query}`);
  eventSource.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    deliver(event.event, event.payload);
  };
}

export function listen(event, handler) {
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  openEventStream();
  // The host learns which events a window listens to (it asks before closing a window that
  // listens for its close request); a refusal leaves local delivery working.
  if (first) invoke('plugin:event|listen', {event}).catch(() => {});
  return () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(handler);
    if (current.size === 0) {
      handlers.delete(event);
      invoke('plugin:event|unlisten', {event}).catch(() => {});
    }
  };
}

export function emit(event, payload = null) {
  return invoke('plugin:event|emit', {event, payload});
}

export function convertFileSrc(path) {
  const text = String(path);
  if (isDesktop) return `kelthumb://file/${encodeURIComponent(text)}`;
  const query = new URLSearchParams({path: text, token: browserToken()});
  return `/thumb?${query}`;
}

// A browser-host address (a one-time download, say) with this tab's launch token added, for a
// plain link: a download started by a link cannot carry the token header.
export function withLaunchToken(address) {
  const text = String(address);
  return `${text}${text.includes('?') ? '&' : '?'}${new URLSearchParams({token: browserToken()})}`;
}

// The desktop host delivers events by calling this from evaluate_javascript.
globalThis.__kelBridge = Object.freeze({deliver});
