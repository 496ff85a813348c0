// The update centre in a real browser against the real agent, plug-in and sample update service: the
// page loads and shows the agent's status, a refused call is shown in words, a check shows progress,
// the list appears, a download reports progress over the web socket, pauses and resumes, installs, and
// the history records it; the event connection is lost and comes back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { chromiumFlags, findChromium, repositoryRoot, startAgent, stopAgent } from './agent.mjs';

const DRIVER = 'ORV-2026-1115';  // 7 MB: at 2000 KB/s a download takes a few seconds
const artifacts = path.join(repositoryRoot, 'tests', 'browser', 'artifacts');

describe('update centre', () => {
  let agent;
  let profile;
  let context;
  let page;
  const events = [];

  before(async () => {
    agent = await startAgent();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pserver-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(),
      headless: true,
      args: chromiumFlags,
      viewport: { width: 1100, height: 1400 },
    });
    context.setDefaultTimeout(15000);
    page = context.pages()[0] || (await context.newPage());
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
    if (context) await context.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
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
    await page.fill('#setting-downloadSpeedKBps', '2000');
    const row = page.locator('#settings .setting', { has: page.locator('#setting-downloadSpeedKBps') });
    await row.locator('[data-action="save"]').click();
    await row.locator('.saved-note', { hasText: 'Saved' }).waitFor();
    assert.equal(await page.inputValue('#setting-downloadSpeedKBps'), '2000');
    assert.ok(events.some((event) => event.type === 'SettingChanged' && event.value === '2000'));

    await page.fill('#setting-checkIntervalHours', '500');
    await page.locator('#settings .setting', { has: page.locator('#setting-checkIntervalHours') })
      .locator('[data-action="save"]').click();
    await page.locator('#error:not([hidden])').waitFor();
    assert.equal(await page.locator('#error-text').textContent(),
      'Saving the setting failed: The setting checkIntervalHours accepts 1-168, not "500"');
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

  test('installing the download, then finding it in the history', async () => {
    await card(DRIVER).locator('[data-action="install"]').click();
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="installed"]`).waitFor();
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
    assert.match(await page.locator('#history-range').textContent(), /^1–2 of 2$/);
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
    assert.match(await page.locator('#history-range').textContent(), /^1–5 of \d+$/);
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
    await page.locator('#hidden-panel summary').click();
    await page.locator(`#hidden-updates [data-update-id="${id}"] [data-action="unhide"]`).click();
    await card(id).waitFor();
    await page.locator('#hidden-panel').waitFor({ state: 'hidden' });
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
