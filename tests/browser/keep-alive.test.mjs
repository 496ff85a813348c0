// The update centre loaded in Chromium over kept connections: the browser's own network events show
// that its requests for the interface's files, over a load and a reload, share connections (fewer
// connections than requests). A service call ends its connection and is not counted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, startAgent, stopAgentCleanly } from './agent.mjs';

describe('kept connections', () => {
  let agent;

  before(async () => {
    agent = await startAgent();
  });

  after(async () => {
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  test('Chromium loads the interface over fewer connections than requests', async () => {
    const browser = await openBrowser();
    const { context, page } = browser;
    try {
      const network = await context.newCDPSession(page);
      await network.send('Network.enable');
      // The files of the interface only: a service call ends its connection by design.
      const files = [];
      network.on('Network.responseReceived', ({ response }) => {
        const url = new URL(response.url);
        if (url.origin !== new URL(agent.url).origin || url.pathname.includes('.svc')) return;
        if (response.fromDiskCache || response.fromServiceWorker || response.status === 304) return;
        files.push({ path: url.pathname, connection: response.connectionId });
      });
      const load = async () => {
        await page.locator('body[data-ready="true"]').waitFor({ timeout: 15000 });
      };
      await page.goto(agent.url + 'ux/index.html');
      await load();
      const firstLoad = files.length;
      // Files fetched again, not from the cache, over the connections the first load kept.
      await network.send('Network.setCacheDisabled', { cacheDisabled: true });
      await page.reload();
      await load();

      const connections = new Set(files.map((file) => file.connection));
      assert.ok(firstLoad >= 2, 'the interface is more than its page: ' + JSON.stringify(files));
      assert.ok(connections.size < files.length,
        `${files.length} file requests over ${connections.size} connections: ` + JSON.stringify(files));
    } finally {
      await closeBrowser(browser);
    }
  });
});
