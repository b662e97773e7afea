// Drives the desktop host from inside its web view: built-in and program commands, a refused
// built-in, an unknown name and an event from the back-end, then reports what it saw.
import {invoke, listen} from './js/bridge.js';

const out = document.getElementById('out');
const settle = (promise) => promise.then((value) => ({ok: true, value}),
                                         (error) => ({ok: false, error}));

listen('smoke_ping', async (payload) => {
  out.textContent += ` / event ${JSON.stringify(payload)}`;
  await invoke('smoke_event_seen', {payload});
});

await invoke('plugin:window|show');
const profile = await settle(invoke('load_profile'));
const unknown = await settle(invoke('nope'));
const refused = await settle(invoke('plugin:window|set_focus'));
out.textContent = `load_profile answered ${JSON.stringify(profile)}`;
const background = getComputedStyle(document.body).backgroundColor;
await invoke('smoke_report', {profile, unknown, refused, background});
