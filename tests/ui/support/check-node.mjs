// Runs before the browser tests: says plainly when this Node.js is older than
// the one the installed browser driver needs (it would otherwise stop each test
// file with an error of its own), or when the driver is not installed.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = join(dirname(fileURLToPath(import.meta.url)), '..');

function major(range) {
  const m = /(\d+)/.exec(range || '');
  return m ? Number(m[1]) : 0;
}

let driver;
try {
  driver = JSON.parse(readFileSync(join(here, 'node_modules', 'playwright-core', 'package.json'), 'utf8'));
} catch {
  console.error('The browser tests need playwright-core in tests/ui/node_modules: run scripts/install-deps test.');
  process.exit(1);
}
const ours = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
const needed = Math.max(major(driver.engines && driver.engines.node), major(ours.engines && ours.engines.node));
const running = Number(process.versions.node.split('.')[0]);
if (running < needed) {
  console.error(`The browser tests need Node.js ${needed} or newer (playwright-core ${driver.version}); ` +
                `this is Node.js ${process.versions.node}. Install Node.js ${needed} or newer, or run ` +
                'scripts/install-deps test to reinstall the pinned playwright-core.');
  process.exit(1);
}
const pinned = ours.devDependencies['playwright-core'];
if (/^\d/.test(pinned) && driver.version !== pinned) {
  console.error(`tests/ui/node_modules holds playwright-core ${driver.version}, not the pinned ${pinned}: ` +
                'run scripts/install-deps test.');
  process.exit(1);
}
console.log(`Node.js ${process.versions.node}, playwright-core ${driver.version}`);
