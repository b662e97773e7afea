// Keeps the shape of the code as ARCHITECTURE.md draws it: no #include that runs up the layers,
// no call from the platform library into the program above it, and no import circle among the
// page modules beyond the one knot that is known.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {readdirSync, readFileSync, statSync} from 'node:fs';
import {join, relative, dirname, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Each folder of src/ on its layer, lowest first. A folder includes its own headers and those of
// lower layers. Within a layer only the subsystems may include each other.
const LAYERS = [
  ['platform'],
  ['shared'],
  ['http'],
  ['commands'],
  ['index_store', 'server_core', 'ui_host'],
  [
    'usn_provider', 'backup', 'analyzer', 'thumbnail_cache', 'duplicates', 'rest_api', 'webdav',
    'smb', 'tools', 'native_blur', 'widget_mode',
  ],
  ['dispatcher'],
  ['main'],
];
const PEERS_ALLOWED = new Set([5]);

// The SEEK page's modules import each other in one circle; taking it apart is work of its own.
// Remove a name here once its module has left the circle. A circle that holds any other module fails.
const KNOWN_SEEK_KNOT = new Set([
  'seek_view.js', 'seek_search.js', 'seek_actions.js', 'seek_background.js', 'seek_thumbnails.js',
  'seek_thumbnail_view.js', 'seek_image_strip.js', 'seek_image_finder.js',
]);

function layerOf(folder) {
  return LAYERS.findIndex((l) => l.includes(folder));
}

// The offending includes in `files` ({folder, path, text}): each as "path: folder -> target".
export function upwardIncludes(files) {
  const found = [];
  for (const {folder, path, text} of files) {
    const from = layerOf(folder);
    if (from < 0) {
      found.push(`${path}: the folder ${folder} has no layer in tests/layers/layers.test.mjs`);
      continue;
    }
    for (const m of text.matchAll(/^\s*#\s*include\s*"([A-Za-z0-9_]+)\//gm)) {
      const target = m[1];
      if (target === folder) continue;
      const to = layerOf(target);
      if (to < 0) continue;  // not a folder of src/ (a third-party header)
      if (to < from || (to === from && PEERS_ALLOWED.has(from))) continue;
      found.push(`${path}: ${folder} -> ${target}`);
    }
  }
  return found;
}

function walk(dir, keep, out = []) {
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name === 'vendor') continue;
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, keep, out);
    else if (keep(name)) out.push(p);
  }
  return out;
}

function sourceFiles() {
  const src = join(root, 'src');
  const files = [];
  for (const folder of readdirSync(src)) {
    if (!statSync(join(src, folder)).isDirectory()) continue;
    for (const p of walk(join(src, folder), (n) => /\.(h|cc|cpp|c)$/.test(n))) {
      files.push({folder, path: relative(root, p), text: readFileSync(p, 'utf8')});
    }
  }
  return files;
}

// Module name -> the modules it imports (static imports and re-exports of relative paths).
function importGraph(dir) {
  const graph = new Map();
  for (const p of walk(dir, (n) => n.endsWith('.js') || n.endsWith('.mjs'))) {
    const text = readFileSync(p, 'utf8');
    const targets = new Set();
    const re = /^\s*(?:import|export)\b[^;'"]*?\bfrom\s*['"](\.{1,2}\/[^'"]+)['"]|^\s*import\s*['"](\.{1,2}\/[^'"]+)['"]/gm;
    for (const m of text.matchAll(re)) {
      targets.add(relative(dir, resolve(dirname(p), m[1] ?? m[2])));
    }
    graph.set(relative(dir, p), targets);
  }
  return graph;
}

// The circles of `graph` (Map name -> Set of names) as sorted lists of names: every strongly
// connected part with more than one module, or a module importing itself.
export function importCircles(graph) {
  let next = 0;
  const index = new Map(), low = new Map(), stack = [], onStack = new Set(), circles = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const part = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      part.push(w);
    } while (w !== v);
    if (part.length > 1 || (graph.get(v) ?? new Set()).has(v)) circles.push(part.sort());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return circles;
}

// The circles that are not wholly inside the known knot.
export function newCircles(graph, known) {
  return importCircles(graph).filter((c) => !c.every((m) => known.has(m)));
}

test('the checks catch what they are for', () => {
  const g = (edges) => new Map(Object.entries(edges).map(([k, v]) => [k, new Set(v)]));
  const known = new Set(['a.js', 'b.js']);
  const cases = [
    {name: 'no circle', graph: g({'a.js': ['b.js'], 'b.js': [], 'c.js': ['a.js']}), fails: 0},
    {name: 'the known knot', graph: g({'a.js': ['b.js'], 'b.js': ['a.js']}), fails: 0},
    {name: 'a new circle', graph: g({'c.js': ['d.js'], 'd.js': ['c.js'], 'a.js': []}), fails: 1},
    {name: 'a module joins the knot', graph: g({'a.js': ['c.js'], 'c.js': ['b.js'], 'b.js': ['a.js']}),
      fails: 1},
    {name: 'a module imports itself', graph: g({'e.js': ['e.js']}), fails: 1},
  ];
  for (const c of cases) assert.equal(newCircles(c.graph, known).length, c.fails, c.name);

  const files = [
    {folder: 'platform', path: 'src/platform/a.cc', text: '#include "platform/x.h"\n#include <gtk/gtk.h>\n'},
    {folder: 'platform', path: 'src/platform/b.cc', text: '#include "http/http_message.h"\n'},
    {folder: 'shared', path: 'src/shared/c.cc', text: '#include "server_core/sign_in.h"\n'},
    {folder: 'backup', path: 'src/backup/d.cc', text: '#include "analyzer/x.h"\n#include "shared/y.h"\n'},
    {folder: 'server_core', path: 'src/server_core/e.cc', text: '#include "ui_host/web_host.h"\n'},
    {folder: 'newbie', path: 'src/newbie/f.cc', text: ''},
  ];
  assert.deepEqual(upwardIncludes(files), [
    'src/platform/b.cc: platform -> http',
    'src/shared/c.cc: shared -> server_core',
    'src/server_core/e.cc: server_core -> ui_host',
    'src/newbie/f.cc: the folder newbie has no layer in tests/layers/layers.test.mjs',
  ]);
});

test('no include runs up the layers', () => {
  assert.deepEqual(upwardIncludes(sourceFiles()), []);
});

test('the platform library calls nothing of the program above it', (t) => {
  const lib = process.env.KEL_PLATFORM_LIB;
  if (!lib) return t.skip('KEL_PLATFORM_LIB not given');
  const undefinedSymbols = execFileSync('nm', ['-C', '--undefined-only', lib], {encoding: 'utf8'});
  const above = [...new Set(undefinedSymbols.split('\n')
      .map((l) => l.replace(/^\s*U\s+/, '').trim())
      .filter((s) => /\bkel::/.test(s) && !/^(?:[\w:<>, ]*\s)?kel::platform::/.test(s)))];
  assert.deepEqual(above, []);
});

test('no new import circle among the page modules', () => {
  const pages = [join(root, 'frontend/js'), join(root, 'src/rest_api/pages')];
  for (const dir of pages) assert.deepEqual(newCircles(importGraph(dir), KNOWN_SEEK_KNOT), [], dir);
});

test('the SEEK knot is still what the list says', () => {
  // When a module leaves the circle, its name must leave the list, so the check tightens.
  const knot = importCircles(importGraph(join(root, 'frontend/js')))
      .filter((c) => c.some((m) => KNOWN_SEEK_KNOT.has(m)));
  const inKnot = new Set(knot.flat());
  assert.deepEqual([...KNOWN_SEEK_KNOT].filter((m) => !inKnot.has(m)), []);
});
