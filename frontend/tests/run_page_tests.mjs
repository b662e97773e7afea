// Runs the page tests with Node's test runner; exits 77 (a skip for CTest)
// when playwright-core or Debian's Chromium is not installed.
import {spawnSync} from 'node:child_process';
import {existsSync, readdirSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;

if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  console.log('page tests skipped: node_modules missing (run scripts/install-deps.sh)');
  process.exit(SKIP);
}
if (!existsSync('/usr/bin/chromium')) {
  console.log('page tests skipped: /usr/bin/chromium missing');
  process.exit(SKIP);
}
// quit_real.test.mjs runs as a test of its own (see CMakeLists.txt).
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs') && f !== 'units.test.mjs' &&
                                              f !== 'quit_real.test.mjs').sort();
const reporters = ['--test-reporter=tap', '--test-reporter-destination=stdout',
                   '--test-reporter=./failure_summary.mjs', '--test-reporter-destination=stdout'];
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...reporters, ...files],
                         {cwd: here, stdio: 'inherit'});
process.exit(result.status ?? 1);
