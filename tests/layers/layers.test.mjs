// Keeps the shape of the code as ARCHITECTURE.md draws it: no #include that runs up the layers,
// no call from the platform library into the program above it, and no import circle among the
// page modules, and no import from one feature of the SEEK page into another.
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

// The SEEK page's features: each imports the page's state and shared helpers only, and the page
// module (seek_page.js) on top hands each what it needs of the others.
const SEEK_FEATURES = new Set([
  'seek_folder.js', 'seek_table.js', 'seek_breadcrumb.js', 'seek_switches.js', 'seek_selection.js',
  'seek_row_events.js', 'seek_actions.js', 'seek_search.js', 'seek_image_finder.js', 'seek_thumbnail_view.js',
  'seek_background.js',
]);
const SEEK_PAGE = 'seek_page.js';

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

// The imports that break the SEEK page's shape, each as "from -> to": a feature importing another
// feature or the page module, or any other module importing the page module but `entry`.
export function featureImports(graph, features, page, entry) {
  const found = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      const wrong = features.has(from) ? features.has(to) || to === page : to === page && from !== entry;
      if (wrong) found.push(`${from} -> ${to}`);
    }
  }
  return found;
}

test('the checks catch what they are for', () => {
  const g = (edges) => new Map(Object.entries(edges).map(([k, v]) => [k, new Set(v)]));
  const cases = [
    {name: 'no circle', graph: g({'a.js': ['b.js'], 'b.js': [], 'c.js': ['a.js']}), fails: 0},
    {name: 'two modules', graph: g({'a.js': ['b.js'], 'b.js': ['a.js']}), fails: 1},
    {name: 'a new circle', graph: g({'c.js': ['d.js'], 'd.js': ['c.js'], 'a.js': []}), fails: 1},
    {name: 'a circle of three', graph: g({'a.js': ['c.js'], 'c.js': ['b.js'], 'b.js': ['a.js']}), fails: 1},
    {name: 'a module imports itself', graph: g({'e.js': ['e.js']}), fails: 1},
  ];
  for (const c of cases) assert.equal(importCircles(c.graph).length, c.fails, c.name);

  const features = new Set(['f1.js', 'f2.js']);
  const shape = g({
    'page.js': ['f1.js', 'f2.js', 'state.js'],
    'f1.js': ['state.js', 'helper.js'],
    'f2.js': ['f1.js', 'page.js'],
    'helper.js': ['state.js', 'page.js'],
    'entry.js': ['page.js'],
    'state.js': [],
  });
  assert.deepEqual(featureImports(shape, features, 'page.js', 'entry.js'),
                   ['f2.js -> f1.js', 'f2.js -> page.js', 'helper.js -> page.js']);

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

test('no import circle among the page modules', () => {
  const pages = [join(root, 'frontend/js'), join(root, 'src/rest_api/pages')];
  for (const dir of pages) assert.deepEqual(importCircles(importGraph(dir)), [], dir);
});

test('the SEEK page\'s features import no other feature', () => {
  const dir = join(root, 'frontend/js');
  const graph = importGraph(dir);
  // A feature renamed or removed must leave the list, so the check keeps covering what is there.
  assert.deepEqual([...SEEK_FEATURES, SEEK_PAGE].filter((m) => !graph.has(m)), []);
  assert.deepEqual(featureImports(graph, SEEK_FEATURES, SEEK_PAGE, 'analyzer_pages.js'), []);
});
