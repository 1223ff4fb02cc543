// Builds the page once with the web host pointing at a loopback test server,
// into a directory outside the project (as the launcher's build does), and
// serves it for the browser tests.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHANGELOG_PAGES, HOST_FILES } from './changelogPages.js';
import { startChangelogServer, startStaticServer } from './servers.js';

const projectDir = fileURLToPath(new URL('../..', import.meta.url));

export default async function setup({ provide }) {
  const webHost = await startChangelogServer(CHANGELOG_PAGES, HOST_FILES);
  const outDir = mkdtempSync(join(tmpdir(), 'vaelmoor-page-'));
  execFileSync('npm', ['run', 'build', '--', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: projectDir,
    env: { ...process.env, VAELMOOR_WEB_HOST: `${webHost.url}/` },
    stdio: 'inherit',
  });
  const page = await startStaticServer(outDir);
  provide('screenUrl', `${page.url}/`);
  provide('webHost', webHost.url);
  return async () => {
    await page.close();
    await webHost.close();
    rmSync(outDir, { recursive: true, force: true });
  };
}
