// Every text the program can send to a user on Linux (string literals of the C++ sources, the
// pages' scripts and markup, the LAN pages, the six languages) is checked for the word
// "Windows": on Linux such a text is false. The few that may stay are listed with the reason.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readdirSync, readFileSync, statSync} from 'node:fs';
import {dirname, join, relative} from 'node:path';
import {fileURLToPath} from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// [file, text the literal contains, why it may stay]
const ALLOWED = [
  ...['frontend/js/utilities_menu.js', 'frontend/index.html'].flatMap((file) => [
    [file, 'Delete TEMP File in Windows.', 'a Windows-only tool, not offered on Linux'],
    [file, 'Auto Config Windows', 'a Windows-only tool, not offered on Linux'],
  ]),
  ['frontend/js/utilities_menu.js', 'Windows TEMP files deleted.', 'said only after the Windows-only tool ran'],
  ['frontend/js/utilities_menu.js', 'Windows auto-config completed.', 'said only after the Windows-only tool ran'],
  ['src/tools/self_update.cc', 'Auto Config Windows is not available on Linux.', 'true on Linux'],
  ['src/tools/self_update.cc', 'Delete TEMP File in Windows. is not available on Linux.', 'true on Linux'],
];
// The labels and the "Windows only" mark of those tools, in each language.
const WINDOWS_ONLY_KEYS = ['windowsOnly:', "'Delete TEMP File in Windows.':", "'Auto Config Windows':"];

// The string literals of a C-like source (C++ or JavaScript), comments left out, each with its
// line. Template literals count whole, their substitutions included.
export function stringLiterals(source) {
  const found = [];
  let line = 1;
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '\n') {
      line += 1;
      i += 1;
    } else if (c === '/' && source[i + 1] === '/') {
      while (i < source.length && source[i] !== '\n') i += 1;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? source.length : end + 2;
      for (let k = i; k < stop; k += 1) if (source[k] === '\n') line += 1;
      i = stop;
    } else if (c === '"' || c === "'" || c === '`') {
      const start = line;
      let text = '';
      i += 1;
      while (i < source.length && source[i] !== c) {
        if (source[i] === '\\') {
          text += source.slice(i, i + 2);
          i += 2;
          continue;
        }
        if (source[i] === '\n') {
          line += 1;
          if (c !== '`') break;
        }
        text += source[i];
        i += 1;
      }
      i += 1;
      found.push({line: start, text});
    } else {
      i += 1;
    }
  }
  return found;
}

// The markup's texts: everything outside tags, and attribute values.
function markupTexts(source) {
  return source.split('\n').map((text, n) => ({line: n + 1, text}));
}

function filesBelow(dir, endings) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name === 'tests') continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesBelow(path, endings));
    else if (endings.some((e) => name.endsWith(e))) out.push(path);
  }
  return out;
}

function offendingTexts() {
  const sources = [
    ...filesBelow(join(root, 'src'), ['.cc', '.h', '.js', '.html']),
    ...filesBelow(join(root, 'frontend', 'js'), ['.js']),
    ...filesBelow(join(root, 'frontend', 'popups'), ['.html', '.html.in']),
    ...readdirSync(join(root, 'frontend')).filter((n) => n.endsWith('.html')).map((n) => join(root, 'frontend', n)),
  ];
  const offending = [];
  for (const path of sources) {
    const file = relative(root, path);
    const source = readFileSync(path, 'utf8');
    const markup = /\.html(\.in)?$/.test(file);
    const texts = markup ? markupTexts(source) : stringLiterals(source);
    const lines = source.split('\n');
    for (const {line, text} of texts) {
      if (!/\bWindows\b/.test(text)) continue;
      if (markup && /^\s*<!--/.test(text)) continue;
      if (ALLOWED.some(([f, t]) => f === file && text.includes(t))) continue;
      if (file.startsWith('frontend/js/i18n/') && WINDOWS_ONLY_KEYS.some((k) => lines[line - 1].includes(k))) continue;
      offending.push(`${file}:${line}: ${text}`);
    }
  }
  return offending;
}

test('string literals are found whole, comments are not texts', () => {
  const cases = [
    ['a("Windows"); // Windows', ['Windows']],
    ["x = 'it\\'s'; /* 'no' */ y = `t ${1}`;", ["it\\'s", 't ${1}']],
    ['const url = "https://a/b"; // c', ['https://a/b']],
  ];
  for (const [source, want] of cases) assert.deepEqual(stringLiterals(source).map((l) => l.text), want, source);
});

test('no text the program sends on Linux mentions Windows', () => {
  assert.deepEqual(offendingTexts(), []);
});
