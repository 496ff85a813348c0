// The update centre in a real browser against the real agent, plug-in and sample update service: the
// page loads and shows the agent's status, a refused call is shown in words, a check shows progress,
// the list appears, settings save with Enter and a value out of range is refused in the page, a download
// reports progress over the web socket, pauses and resumes, installs after a confirmation, and the
// history records it; the event connection is lost and comes back; German formats and error texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, repositoryRoot, startAgent, stopAgent } from './agent.mjs';

const DRIVER = 'ORV-2026-1115';  // 7 MB: at 2000 KB/s a download takes a few seconds
const artifacts = path.join(repositoryRoot, 'tests', 'browser', 'artifacts');

describe('update centre', () => {
  let agent;
  let browser;
  let context;
  let page;
  const events = [];
  const calls = [];

  before(async () => {
    agent = await startAgent();
    browser = await openBrowser({ width: 1100, height: 1400 });
    ({ context, page } = browser);
    context.setDefaultTimeout(15000);
    page.on('request', (request) => {
      const found = /\/UpdateServiceProxySkeleton\/(\w+)\.svc$/.exec(request.url());
      if (found) calls.push({ operation: found[1], body: request.postData() || '' });
    });
    page.on('websocket', (socket) => {
      socket.on('framereceived', (frame) => {
        try {
          const data = JSON.parse(frame.payload);
          if (data.event) events.push(data.event);
        } catch {
          events.push({ type: 'unreadable', text: String(frame.payload) });
        }
      });
    });
  });

  after(async () => {
    await closeBrowser(browser);
    if (!agent) return;
    const ending = await stopAgent(agent);
    // The agent's log stays with the screenshot; its folders go.
    fs.mkdirSync(artifacts, { recursive: true });
    fs.cpSync(agent.logDirectory, path.join(artifacts, 'agent-log'), { recursive: true });
    fs.rmSync(agent.home, { recursive: true, force: true });
    assert.deepEqual([ending.code, ending.signal], [0, null], 'the agent stops cleanly:\n' + ending.errors);
  });

  const card = (id) => page.locator(`#updates [data-update-id="${id}"]`);
  const progressOf = async (id) => Number(await card(id).locator('.progress').getAttribute('aria-valuenow'));
  const settingRow = (key) => page.locator('#settings .setting', { has: page.locator('#setting-' + key) });
  const callsOf = (operation) => calls.filter((entry) => entry.operation === operation);
  // Intl separates a number from its unit with a no-break space.
  const spaced = (value) => value.replace(/\u00a0|\u202f/g, ' ');

  test('the root address leads to the interface, which shows the agent and live events', async () => {
    await page.goto(agent.url);
    await page.waitForURL(/\/ux\/index\.html$/);
    await page.locator('body[data-ready="true"]').waitFor();
    assert.equal(await page.locator('#agent-status').textContent(), 'Agent ready');
    await page.locator('#event-status[data-state="live"]').waitFor();
    assert.equal(await page.locator('#ui-version').textContent(), 'Interface version 1.0.0');
    assert.match(await page.locator('#eula-text').textContent(), /licence agreement/i);
  });

  test('a check shows its progress and lists the updates found', async () => {
    await page.click('#check');
    await page.locator('#check-progress:not([hidden])').waitFor();
    await page.locator('#updates .update').nth(4).waitFor();
    assert.equal(await page.locator('#updates .update').count(), 5);
    assert.ok(events.some((event) => event.type === 'CheckProgress' && Number(event.percent) > 0),
      'check progress arrived over the web socket');
    assert.ok(events.some((event) => event.type === 'CheckFinished' && event.result === 'completed'));
    await page.locator('#check-progress').waitFor({ state: 'hidden' });
    assert.match(await card(DRIVER).locator('.title').textContent(), /Network adapter driver/);
    assert.match(await card(DRIVER).locator('.versions').textContent(), /5\.0\.8 → 5\.1\.3/);
    assert.equal(await card(DRIVER).locator('.size').textContent(), '7.0 MB');
  });

  test('a refused call is shown to the person in words, with the licence it asks for', async () => {
    await page.click('#eula-decline');
    await page.locator('#eula').waitFor({ state: 'hidden' });
    await card(DRIVER).locator('[data-action="download"]').click();
    await page.locator('#error:not([hidden])').waitFor();
    assert.equal(await page.locator('#error-text').textContent(),
      'Download failed: The licence agreement has not been accepted');
    await page.locator('#eula:not([hidden])').waitFor();
    assert.equal(await card(DRIVER).getAttribute('data-state'), 'available');
    assert.equal(await page.locator('#status-eula').textContent(), 'Not accepted');
  });

  test('accepting the licence and slowing the bandwidth through the settings', async () => {
    await page.click('#eula-accept');
    await page.locator('#eula').waitFor({ state: 'hidden' });
    await page.locator('#error').waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.getElementById('status-eula').textContent === 'Accepted');
    // Enter in the field saves it, as the Save button would.
    await page.fill('#setting-downloadSpeedKBps', '2000');
    await page.press('#setting-downloadSpeedKBps', 'Enter');
    await settingRow('downloadSpeedKBps').locator('.saved-note', { hasText: 'Saved' }).waitFor();
    assert.equal(await page.inputValue('#setting-downloadSpeedKBps'), '2000');
    assert.ok(events.some((event) => event.type === 'SettingChanged' && event.value === '2000'));
    assert.deepEqual(callsOf('setUpdateSetting').map((entry) => entry.body),
      [`uiSessionId=${await page.evaluate(() => ui.session)}&key=downloadSpeedKBps&value=2000`]);
  });

  test('a value outside what the service allows is refused in the page, and no call is sent', async () => {
    // The bounds come from the service's own getUpdateSetting reply ("allowed": "1-168").
    const sent = callsOf('setUpdateSetting').length;
    for (const [value, reason] of [
      ['500', 'Enter a number from 1 to 168.'],
      ['169', 'Enter a number from 1 to 168.'],
      ['0', 'Enter a number from 1 to 168.'],
      ['2.5', 'Enter a whole number from 1 to 168, without decimals.'],
      ['', 'Enter a whole number from 1 to 168.'],
    ]) {
      await page.fill('#setting-checkIntervalHours', value);
      await page.press('#setting-checkIntervalHours', 'Enter');
      const field = page.locator('#setting-checkIntervalHours[aria-invalid="true"]');
      await field.waitFor().catch(() => assert.fail(`"${value}" is not marked wrong`));
      const problem = settingRow('checkIntervalHours').locator('.invalid-note');
      assert.equal(await problem.textContent(), reason, `the reason for "${value}"`);
      assert.match(await field.getAttribute('aria-describedby'), new RegExp(await problem.getAttribute('id')));
    }
    await settingRow('checkIntervalHours').locator('[data-action="save"]').click();
    await page.waitForTimeout(300);
    assert.equal(callsOf('setUpdateSetting').length, sent, 'no setting was sent to the service');
    assert.equal(await page.locator('#error').isHidden(), true);
    // A value that fits clears the mark and is saved.
    await page.fill('#setting-checkIntervalHours', '168');
    assert.equal(await page.locator('#setting-checkIntervalHours').getAttribute('aria-invalid'), null);
    await page.press('#setting-checkIntervalHours', 'Enter');
    await settingRow('checkIntervalHours').locator('.saved-note', { hasText: 'Saved' }).waitFor();
    assert.equal(callsOf('setUpdateSetting').length, sent + 1);
  });

  test('a download reports progress over the web socket, pauses, resumes and completes', async () => {
    const before = events.length;
    await card(DRIVER).locator('[data-action="download"]').click();
    await page.waitForFunction((id) => {
      const bar = document.querySelector(`#updates [data-update-id="${id}"] .progress`);
      return bar && !bar.hidden && Number(bar.getAttribute('aria-valuenow')) > 0;
    }, DRIVER);
    await card(DRIVER).locator('[data-action="pause"]').click();
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="paused"]`).waitFor();
    const paused = await progressOf(DRIVER);
    assert.ok(paused > 0 && paused < 100, `paused at ${paused}%`);
    await page.waitForTimeout(800);
    assert.equal(await progressOf(DRIVER), paused, 'no progress while paused');
    assert.match(await card(DRIVER).locator('.progress .label').textContent(), /^Paused at/);

    await card(DRIVER).locator('[data-action="resume"]').click();
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="downloaded"]`).waitFor();
    const progress = events.slice(before).filter((event) => event.type === 'DownloadProgress' && event.updateitemid === DRIVER);
    assert.ok(progress.length >= 3, `${progress.length} progress events`);
    const percents = progress.map((event) => Number(event.percent));
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'progress only goes forward');
    assert.equal(percents.at(-1), 100);
  });

  test('a cancelled download starts over and leaves a notice that can be dismissed', async () => {
    const id = 'ORV-2026-1202';  // 52 MB: still running when it is cancelled
    await card(id).locator('[data-action="download"]').click();
    await page.waitForFunction((update) => {
      const bar = document.querySelector(`#updates [data-update-id="${update}"] .progress`);
      return bar && Number(bar.getAttribute('aria-valuenow')) > 0;
    }, id);
    await card(id).locator('[data-action="cancel"]').click();
    await page.locator(`#updates [data-update-id="${id}"][data-state="available"]`).waitFor();
    assert.equal(await card(id).locator('.notice-text').textContent(), 'Download cancelled');
    assert.equal(await card(id).locator('.progress').isHidden(), true);
    await card(id).locator('[data-action="dismiss"]').click();
    await card(id).locator('.notice').waitFor({ state: 'hidden' });
  });

  test('install asks first: Escape leaves the update as it was, confirming installs it', async () => {
    const install = card(DRIVER).locator('[data-action="install"]');
    await install.click();
    const dialog = page.locator('#confirm[open]');
    await dialog.waitFor();
    assert.equal(await page.locator('#confirm-title').textContent(), 'Install Network adapter driver?');
    assert.equal(await page.locator('#confirm-text').textContent(), 'Version 5.0.8 → 5.1.3');
    assert.equal(spaced(await page.locator('#confirm-size').textContent()), 'Size: 7.0 MB');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await page.keyboard.press('Escape');
    await page.locator('#confirm').waitFor({ state: 'hidden' });
    assert.equal(await install.evaluate((button) => button === document.activeElement), true,
      'focus is back on the Install button');
    await page.waitForTimeout(500);
    assert.equal(callsOf('install').length, 0, 'no install was asked for');
    assert.equal(await card(DRIVER).getAttribute('data-state'), 'downloaded');

    await install.click();
    await dialog.waitFor();
    await page.click('#confirm-ok');
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="installed"]`).waitFor();
    assert.equal(callsOf('install').length, 1);
  });

  test('installing the download, then finding it in the history', async () => {
    assert.match(await card(DRIVER).locator('.versions').textContent(), /Version 5\.1\.3 installed/);
    await page.locator('#restart-note:not([hidden])').waitFor();
    const row = page.locator('#history-rows tr[data-type="install"]', { hasText: 'Network adapter driver' });
    await row.waitFor();
    assert.match(await row.textContent(), /Succeeded/);
    await page.selectOption('#history-filter', 'download');
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#history-rows tr')];
      return rows.length > 0 && rows.every((row) => row.dataset.type === 'download');
    });
    // Newest first: the download cancelled a moment ago, then the one that finished.
    assert.match(await page.locator('#history-range').textContent(), /^1–2 of 2 entries$/);
    assert.deepEqual(await page.locator('#history-rows tr td:nth-child(4)').allTextContents(), ['Cancelled', 'Succeeded']);
    await page.selectOption('#history-filter', 'all');
    await page.locator('#history-rows tr[data-type="install"]').first().waitFor();
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'update-centre.png'), fullPage: true });
  });

  test('the history pages through its entries', async () => {
    await page.selectOption('#history-sort', 'oldest');
    // The oldest entry is what this computer installed before the agent started.
    await page.waitForFunction(() => {
      const first = document.querySelector('#history-rows tr');
      return first && first.textContent.includes('Orvik Updater core 2.4.0');
    });
    assert.match(await page.locator('#history-range').textContent(), /^1–5 of \d+ entries$/);
    const firstPage = await page.locator('#history-rows tr').allTextContents();
    await page.click('#history-next');
    await page.waitForFunction(() => document.getElementById('history-range').textContent.startsWith('6–'));
    const secondPage = await page.locator('#history-rows tr').allTextContents();
    assert.ok(secondPage.length > 0);
    assert.notDeepEqual(secondPage, firstPage);
    assert.equal(await page.isDisabled('#history-prev'), false);
    await page.click('#history-prev');
    await page.waitForFunction(() => document.getElementById('history-range').textContent.startsWith('1–5 of'));
    assert.deepEqual(await page.locator('#history-rows tr').allTextContents(), firstPage);
  });

  test('hiding and showing an update again', async () => {
    const id = 'ORV-2026-1020';
    await card(id).locator('[data-action="hide"]').click();
    await card(id).waitFor({ state: 'detached' });
    await page.locator('#hidden-panel summary', { hasText: '1 hidden update' }).click();
    await page.locator(`#hidden-updates [data-update-id="${id}"] [data-action="unhide"]`).click();
    await card(id).waitFor();
    await page.locator('#hidden-panel').waitFor({ state: 'hidden' });
  });

  test('with automatic install mode Install starts at once, and Roll back still asks', async () => {
    const id = 'ORV-2026-1020';  // 3.1 MB at the 2000 KB/s set above
    await card(id).locator('[data-action="download"]').click();
    await page.locator(`#updates [data-update-id="${id}"][data-state="downloaded"]`).waitFor();
    await page.selectOption('#setting-installMode', 'automatic');
    await settingRow('installMode').locator('[data-action="save"]').click();
    await settingRow('installMode').locator('.saved-note', { hasText: 'Saved' }).waitFor();

    await card(id).locator('[data-action="install"]').click();
    await page.locator(`#updates [data-update-id="${id}"][data-state="installed"]`).waitFor();
    assert.equal(await page.locator('#confirm').isHidden(), true, 'no dialog in automatic mode');

    const rollback = card(DRIVER).locator('[data-action="rollback"]');
    await rollback.click();
    await page.locator('#confirm[open]').waitFor();
    assert.equal(await page.locator('#confirm-title').textContent(), 'Roll back Network adapter driver?');
    assert.equal(await page.locator('#confirm-text').textContent(), 'Version 5.1.3 → 5.0.8');
    await page.click('#confirm-cancel');
    await page.locator('#confirm').waitFor({ state: 'hidden' });
    assert.equal(await rollback.evaluate((button) => button === document.activeElement), true);
    assert.equal(callsOf('rollback').length, 0);
    await rollback.click();
    await page.click('#confirm-ok');
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="available"]`).waitFor();
    assert.equal(callsOf('rollback').length, 1);
  });

  test('a lost event connection is reported and comes back', async () => {
    await page.evaluate(() => ui.socket.close());
    await page.locator('#event-status[data-state="lost"]').waitFor();
    assert.match(await page.locator('#event-status').textContent(), /lost/);
    await page.locator('#event-status[data-state="live"]').waitFor();
  });

  test('the second locale of the manifest translates the page, and the left page ends its session', async () => {
    const oldSession = await page.evaluate(() => ui.session);
    await page.selectOption('#locale', 'de-DE');
    await page.waitForFunction(() => document.documentElement.lang === 'de-DE' && document.body.dataset.ready === 'true');
    assert.equal(await page.locator('h1').textContent(), 'Orvik Update-Center');
    assert.equal(await page.locator('#check').textContent(), 'Nach Updates suchen');
    assert.equal(await page.title(), 'Orvik Update-Center');
    assert.notEqual(await page.evaluate(() => ui.session), oldSession);
    // German numbers and sizes, and the service's known error code in German with its own words beside.
    assert.equal(spaced(await card('ORV-2026-1201').locator('.size').textContent()), '18,4 MB');
    assert.equal(spaced(await card('ORV-2026-0930').locator('.size').textContent()), '120,0 MB');
    assert.match(await page.locator('#history-range').textContent(), /^1–5 von \d+ Einträgen$/);
    await page.click('#eula-show');
    await page.click('#eula-decline');
    await page.locator('#eula').waitFor({ state: 'hidden' });
    await card('ORV-2026-0930').locator('[data-action="download"]').click();
    await page.locator('#error:not([hidden])').waitFor();
    assert.equal(await page.locator('#error-text').textContent(),
      'Herunterladen fehlgeschlagen: Die Lizenzvereinbarung wurde nicht angenommen');
    assert.equal(await page.locator('#error-detail').textContent(),
      'Meldung des Update-Dienstes: The licence agreement has not been accepted');
    // The page sends its quit as it goes; it may reach the service just after the new page started.
    const reply = await page.waitForFunction(async (session) => {
      const answer = await fetch('/UpdateServiceProxySkeleton/getUIState.svc',
        { method: 'POST', body: new URLSearchParams({ uiSessionId: session }) });
      const body = await answer.text();
      return answer.status === 500 && body.includes('Unknown UI session') ? body : false;
    }, oldSession, { polling: 250, timeout: 5000 });
    assert.deepEqual(JSON.parse(await reply.jsonValue()),
      { response: { status: { statuscode: '1', statusmessage: 'Unknown UI session: ' + oldSession } } });
  });
});
