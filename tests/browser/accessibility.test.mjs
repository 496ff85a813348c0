// The update centre as a screen reader and a person with a dark or a calm desktop meet it, in Chromium
// against the real agent: axe-core finds no violation over the whole page in the light and the dark
// theme (while a download runs and while the confirmation dialog is open), the two themes differ, a
// running download's progress bar is named by its update and says its value in words in the browser's
// accessibility tree, the chips are polite live regions, the history table has a caption, the focus ring
// shows in both themes, and reduced motion stops the progress stripes and transitions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, repositoryRoot, startAgent, stopAgentCleanly } from './agent.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const artifacts = path.join(repositoryRoot, 'tests', 'browser', 'artifacts');
const DEFINITIONS = 'ORV-2026-1202';  // 52 MB: at 100 KB/s it is still running when the test ends
const DRIVER = 'ORV-2026-1115';  // 7 MB
const THEMES = ['light', 'dark'];

describe('update centre accessibility', () => {
  let agent;
  let browser;
  let context;
  let page;

  before(async () => {
    agent = await startAgent();
    browser = await openBrowser({ width: 1100, height: 1400 });
    ({ context, page } = browser);
    context.setDefaultTimeout(15000);
  });

  after(async () => {
    await closeBrowser(browser);
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  const card = (id) => page.locator(`#updates [data-update-id="${id}"]`);

  // axe-core over the whole page; rules: only these when given. Its findings are listed in the message.
  async function axe(rules) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate((only) => window.axe.run(document,
      only ? { runOnly: { type: 'rule', values: only } } : {}), rules || null);
    return result.violations.map((violation) =>
      `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ') + ' ' + node.failureSummary).join('; ')}`);
  }

  async function inBothThemes(check) {
    for (const colorScheme of THEMES) {
      await page.emulateMedia({ colorScheme });
      await check(colorScheme);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }

  async function axeClean(when) {
    await inBothThemes(async (theme) => {
      assert.deepEqual(await axe(['color-contrast']), [], `colour contrast, ${theme} theme, ${when}`);
      assert.deepEqual(await axe(), [], `axe-core over the whole page, ${theme} theme, ${when}`);
    });
  }

  const colours = () => page.evaluate(() => {
    const read = (selector) => {
      const style = getComputedStyle(document.querySelector(selector));
      return { background: style.backgroundColor, text: style.color };
    };
    return { page: read('html'), panel: read('#status'), button: read('#remind') };
  });

  test('the page follows the system theme, and both themes pass axe-core', async () => {
    await page.goto(agent.url);
    await page.locator('body[data-ready="true"]').waitFor();
    await page.click('#eula-accept');
    await page.locator('#eula').waitFor({ state: 'hidden' });
    await page.click('#check');
    await page.locator('#updates .update').nth(4).waitFor();
    await page.locator('#check-progress').waitFor({ state: 'hidden' });

    const seen = {};
    await inBothThemes(async (theme) => {
      seen[theme] = await colours();
    });
    for (const part of ['page', 'panel', 'button']) {
      assert.notEqual(seen.dark[part].background, seen.light[part].background, `${part} background`);
      assert.notEqual(seen.dark[part].text, seen.light[part].text, `${part} text`);
    }
    await axeClean('after a check');
  });

  test('a running download: its bar is named and says its value in words, and axe-core finds nothing', async () => {
    await card(DRIVER).locator('[data-action="download"]').click();
    await page.locator(`#updates [data-update-id="${DRIVER}"][data-state="downloaded"]`).waitFor();
    await page.fill('#setting-downloadSpeedKBps', '100');
    await page.press('#setting-downloadSpeedKBps', 'Enter');
    await page.locator('#settings .saved-note', { hasText: 'Saved' }).waitFor();
    await card(DEFINITIONS).locator('[data-action="download"]').click();
    await page.waitForFunction((id) => {
      const bar = document.querySelector(`#updates [data-update-id="${id}"] .progress`);
      return bar && !bar.hidden && Number(bar.getAttribute('aria-valuenow')) > 0;
    }, DEFINITIONS);

    // What the screen reader is given: the browser's own accessibility tree. Chromium's tree carries a
    // valuetext property for every range but leaves it empty for an ARIA value text (156 does); then the
    // text is read from the element that the tree's node stands for.
    const session = await context.newCDPSession(page);
    const { nodes } = await session.send('Accessibility.getFullAXTree');
    const bars = nodes.filter((node) => node.role && node.role.value === 'progressbar' && !node.ignored);
    const bar = bars.find((node) => node.name && node.name.value === 'Security definitions, December 2026');
    assert.ok(bar, 'a progress bar named by its update: ' + JSON.stringify(bars.map((node) => node.name)));
    const property = (bar.properties || []).find((entry) => entry.name === 'valuetext');
    let valueText = property && property.value.value;
    if (!valueText) {
      const { node } = await session.send('DOM.describeNode', { backendNodeId: bar.backendDOMNodeId });
      const attributes = node.attributes || [];
      valueText = attributes[attributes.indexOf('aria-valuetext') + 1];
      assert.ok(attributes.includes('aria-valuetext'), 'the tree node is the bar with the value text');
    }
    await session.detach();
    const found = /^Security definitions, December 2026: (\d+)%, (\d+\.\d) of 52\.0 MB$/.exec(valueText);
    assert.ok(found, `the value text says the update, percent and megabytes: "${valueText}"`);
    const [, percent, done] = found;
    assert.ok(Math.abs(Number(percent) - bar.value.value) <= 1, `${percent}% as the tree's value ${bar.value.value}`);
    assert.ok(Number(percent) < 100, `${percent}% while running`);
    assert.ok(Math.abs(Number(done) / 52 * 100 - Number(percent)) <= 1, `${done} MB is about ${percent}%`);

    await axeClean('while a download runs');
  });

  test('the confirmation dialog passes axe-core in both themes and keeps focus inside', async () => {
    await card(DRIVER).locator('[data-action="install"]').click();
    await page.locator('#confirm[open]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await axeClean('while the dialog is open');
    fs.mkdirSync(artifacts, { recursive: true });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: path.join(artifacts, 'update-centre-dark-dialog.png'), fullPage: true });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.keyboard.press('Escape');
    await page.locator('#confirm').waitFor({ state: 'hidden' });
    assert.equal(await card(DRIVER).getAttribute('data-state'), 'downloaded');
  });

  test('the chips are polite live regions, errors are alerts, the history table has a caption', async () => {
    for (const selector of ['#agent-status', '#event-status']) {
      assert.equal(await page.getAttribute(selector, 'role'), 'status', selector);
      assert.equal(await page.getAttribute(selector, 'aria-live'), 'polite', selector);
    }
    assert.equal(await page.getAttribute('#error', 'role'), 'alert');
    assert.equal(await page.locator('table.history caption').textContent(), 'What the update service has done');
    const snapshot = await page.locator('table.history').ariaSnapshot();
    assert.match(snapshot, /table "What the update service has done"/);
  });

  test('the focus ring shows in both themes', async () => {
    await page.locator('#remind').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await inBothThemes(async (theme) => {
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { id: document.activeElement.id, style: style.outlineStyle, width: style.outlineWidth, colour: style.outlineColor };
      });
      assert.equal(ring.id, 'remind');
      assert.equal(ring.style, 'solid', `${theme}: ${JSON.stringify(ring)}`);
      assert.ok(parseFloat(ring.width) >= 2, `${theme}: ${JSON.stringify(ring)}`);
      const background = await page.evaluate(() => getComputedStyle(document.querySelector('#status')).backgroundColor);
      assert.notEqual(ring.colour, background, `${theme}: the ring differs from the panel behind it`);
    });
  });

  test('reduced motion stops the progress stripes and every transition', async () => {
    const motion = () => page.evaluate((id) => {
      const bar = document.querySelector(`#updates [data-update-id="${id}"] .progress .bar`);
      const style = getComputedStyle(bar);
      return { animation: style.animationName, transition: style.transitionDuration };
    }, DEFINITIONS);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await motion(), { animation: 'stripes', transition: '0.2s' });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await motion(), { animation: 'none', transition: '0s' });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });
});
