// Runs the LAN page tests with Node's test runner; exits 77 (a skip for CTest) when
// playwright-core or Debian's Chromium is not installed.
import {spawnSync} from 'node:child_process';
import {existsSync, readdirSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, '../../../frontend/tests/node_modules/playwright-core'))) {
  console.log('LAN page tests skipped: playwright-core missing (run scripts/install-deps.sh)');
  process.exit(77);
}
if (!existsSync('/usr/bin/chromium')) {
  console.log('LAN page tests skipped: /usr/bin/chromium missing');
  process.exit(77);
}
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs') && f !== 'lan_units.test.mjs').sort();
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files],
                         {cwd: here, stdio: 'inherit'});
process.exit(result.status ?? 1);
