// The update centre in Chromium against the real agent and plug-in with the PackageKit update service and
// a real packagekitd (dummy backend) on a private system bus: the page lists the backend's updates,
// installs one after the dialog, shows it in the history, and offers no Roll back. Run beside the daemons
// by tests/packagekit's packagekit_daemons, which sets DBUS_SYSTEM_BUS_ADDRESS.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, repositoryRoot, startAgent, stopAgentCleanly } from './agent.mjs';

const POWERTOP = 'powertop;1.8-1.fc8;i386;fedora';
const artifacts = path.join(repositoryRoot, 'tests', 'browser', 'artifacts');

describe('update centre on PackageKit', () => {
  let agent;
  let browser;
  let page;

  before(async () => {
    assert.ok(process.env.DBUS_SYSTEM_BUS_ADDRESS, 'run by packagekit_daemons, beside a private PackageKit');
    agent = await startAgent({ updateService: 'packagekit' });
    browser = await openBrowser({ width: 1100, height: 1400 });
    ({ page } = browser);
    browser.context.setDefaultTimeout(60000);
  });

  after(async () => {
    await closeBrowser(browser);
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  const card = (id) => page.locator(`#updates [data-update-id="${id}"]`);

  test('a check lists the dummy backend\'s updates', async () => {
    await page.goto(agent.url);
    await page.locator('body[data-ready="true"]').waitFor();
    await page.click('#check');
    await page.locator('#updates .update').nth(2).waitFor();
    await page.locator('#check-progress').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#updates .update').count(), 3);
    assert.match(await card(POWERTOP).locator('.title').textContent(), /^powertop: Power consumption monitor$/);
    assert.match(await card(POWERTOP).locator('.versions').textContent(), /1\.7-1\.fc8 → 1\.8-1\.fc8/);
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'update-centre-packagekit.png'), fullPage: true });
  });

  test('installing one after the dialog, then finding it in the history; no Roll back', async () => {
    await card(POWERTOP).locator('[data-action="downloadInstall"]').click();
    await page.locator('#confirm[open]').waitFor();
    assert.match(await page.locator('#confirm-title').textContent(), /powertop/);
    await page.click('#confirm-ok');
    await page.locator(`#updates [data-update-id="${POWERTOP}"][data-state="installed"]`).waitFor();
    assert.equal(await card(POWERTOP).locator('[data-action="rollback"]').isHidden(), true);
    const row = page.locator('#history-rows tr[data-type="install"]', { hasText: 'powertop' });
    await row.waitFor();
    assert.match(await row.textContent(), /Succeeded/);
  });
});
