// A page of another web server on this machine, in the same Chromium as the update centre: a small
// server of this test on another loopback port serves it. Its web socket to the agent's events is refused
// and never receives a frame while the interface's own socket receives the events; its POSTs (fetch in
// every mode, a beacon, a form) get no reply it could read and change nothing in the sample service: the
// licence stays unaccepted until the interface itself accepts it. Then what another account can do on
// the agent's own port: serve a page from 127.0.0.2:PORT, or from [::1]:PORT, where Chromium takes
// localhost:PORT first; such a page is as foreign, and a person who types localhost:PORT while nothing
// holds [::1]:PORT is sent on to the interface at 127.0.0.1:PORT.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, startAgent, stopAgentCleanly } from './agent.mjs';

const EVENTS = 'UpdateServiceProxySkeleton/allEvents.ws';
const SERVICE = 'UpdateServiceProxySkeleton/';

// The other server's page. It knows the agent's address and tries what a page can try.
function attackPage(agentUrl) {
  const wsUrl = agentUrl.replace(/^http:/, 'ws:') + EVENTS;
  return `<!doctype html><html><head><title>another local server</title></head><body>
<iframe name="sink" id="sink"></iframe>
<script>
window.report = { sockets: [] };
window.openSocket = () => {
  const entry = { opened: false, frames: 0, ended: false };
  window.report.sockets.push(entry);
  const socket = new WebSocket(${JSON.stringify(wsUrl)});
  socket.onopen = () => { entry.opened = true; };
  socket.onmessage = () => { entry.frames += 1; };
  socket.onerror = socket.onclose = () => { entry.ended = true; };
};
window.openSocket();
window.post = async (operation, fields, options) => {
  try {
    const reply = await fetch(${JSON.stringify(agentUrl + SERVICE)} + operation + '.svc',
      Object.assign({ method: 'POST', body: new URLSearchParams(fields) }, options));
    let text = null;
    try { text = await reply.text(); } catch (error) { text = 'unreadable: ' + error.message; }
    return { type: reply.type, status: reply.status, text };
  } catch (error) {
    return { failed: String(error) };
  }
};
window.beacon = (operation, fields) =>
  navigator.sendBeacon(${JSON.stringify(agentUrl + SERVICE)} + operation + '.svc', new URLSearchParams(fields));
window.submitForm = (operation, fields) => new Promise((resolve) => {
  const form = document.createElement('form');
  form.method = 'POST';
  form.target = 'sink';
  form.action = ${JSON.stringify(agentUrl + SERVICE)} + operation + '.svc';
  for (const [name, value] of Object.entries(fields)) {
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = name;
    input.value = value;
    form.appendChild(input);
  }
  document.body.appendChild(form);
  document.getElementById('sink').addEventListener('load', () => {
    let readable;
    try { readable = document.getElementById('sink').contentDocument.body.textContent; } catch (error) { readable = null; }
    resolve(readable);
  }, { once: true });
  form.submit();
});
</script></body></html>`;
}

// The attack page from a server of this test on host and port; closeServer ends it.
async function serveAttackPage(agentUrl, host, port) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(attackPage(agentUrl));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return server;
}

// Ends the server and the connections the browser keeps to it, which close alone would wait for.
const closeServer = (server) => new Promise((resolve) => {
  if (!server) return resolve();
  server.close(resolve);
  server.closeAllConnections();
});

describe('a page of another local web server', () => {
  let agent;
  let other;
  let otherUrl;
  let browser;
  let own;
  let foreign;
  const ownEvents = [];
  const foreignFrames = [];
  const foreignReplies = [];

  before(async () => {
    agent = await startAgent();
    other = await serveAttackPage(agent.url, '127.0.0.1', 0);
    otherUrl = `http://127.0.0.1:${other.address().port}/attack.html`;
    assert.notEqual(new URL(otherUrl).port, new URL(agent.url).port);

    browser = await openBrowser();
    browser.context.setDefaultTimeout(15000);

    own = browser.page;
    own.on('websocket', (socket) => socket.on('framereceived', (frame) => {
      try {
        const data = JSON.parse(frame.payload);
        if (data.event) ownEvents.push(data.event);
      } catch {
        ownEvents.push({ type: 'unreadable' });
      }
    }));
    await own.goto(agent.url);
    await own.waitForURL(/\/ux\/index\.html$/);
    await own.locator('body[data-ready="true"]').waitFor();
    await own.locator('#event-status[data-state="live"]').waitFor();

    foreign = await browser.context.newPage();
    foreign.on('websocket', (socket) => socket.on('framereceived', (frame) => foreignFrames.push(frame.payload)));
    foreign.on('response', (response) => {
      if (response.url().startsWith(agent.url)) foreignReplies.push(response.status());
    });
    await foreign.goto(otherUrl);
  });

  after(async () => {
    await closeBrowser(browser);
    await closeServer(other);
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  // A call of the interface's own page, as the interface makes it.
  const ownCall = (operation, fields) => own.evaluate(async ([operation, fields]) => {
    const reply = await fetch('/UpdateServiceProxySkeleton/' + operation + '.svc',
      { method: 'POST', body: new URLSearchParams(Object.assign({ uiSessionId: ui.session }, fields)) });
    return { status: reply.status, body: await reply.text() };
  }, [operation, fields]);

  const eulaAccepted = async () => {
    const reply = await ownCall('getEulaStatus', {});
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body).response.eula.accepted;
  };

  test('its web socket is refused and gets no frame while the interface receives the events', async () => {
    const settled = () => window.report.sockets.every((socket) => socket.ended || socket.opened);
    await foreign.waitForFunction(settled);
    const before = ownEvents.length;
    const check = await ownCall('checkForUpdates', {});
    assert.equal(check.status, 200, check.body);
    // A second try while the events flow.
    await foreign.evaluate(() => window.openSocket());
    await own.waitForFunction(() => document.querySelectorAll('#updates .update').length > 0);
    assert.ok(ownEvents.slice(before).some((event) => event.type === 'CheckProgress'),
      'the interface received the check progress over its own socket');
    await foreign.waitForFunction(settled);
    const report = await foreign.evaluate(() => window.report);
    assert.deepEqual(report.sockets, [
      { opened: false, frames: 0, ended: true },
      { opened: false, frames: 0, ended: true },
    ]);
    assert.deepEqual(foreignFrames, []);
  });

  test('its POSTs get no readable reply and leave the licence unaccepted', async () => {
    assert.equal(await eulaAccepted(), 'false');
    // The worst case: the other page even knows a live session of the interface.
    const session = await own.evaluate(() => ui.session);
    assert.ok(session);
    const fields = { uiSessionId: session, accepted: 'true' };

    const noCors = await foreign.evaluate((fields) => window.post('setEulaStatus', fields, { mode: 'no-cors' }), fields);
    assert.deepEqual(noCors, { type: 'opaque', status: 0, text: '' });
    const noReferrer = await foreign.evaluate((fields) =>
      window.post('setEulaStatus', fields, { mode: 'no-cors', referrerPolicy: 'no-referrer' }), fields);
    assert.deepEqual(noReferrer, { type: 'opaque', status: 0, text: '' });
    const cors = await foreign.evaluate((fields) => window.post('setEulaStatus', fields, { mode: 'cors' }), fields);
    assert.ok(cors.failed, JSON.stringify(cors));
    assert.equal(await foreign.evaluate((fields) => window.beacon('setEulaStatus', fields), fields), true);
    assert.equal(await foreign.evaluate((fields) => window.submitForm('setEulaStatus', fields), fields), null,
      'the form reply in the frame cannot be read');

    // Each request that reached the agent got the refusal, not the service's reply.
    await foreign.waitForTimeout(500);
    assert.ok(foreignReplies.length >= 3, `${foreignReplies.length} replies seen`);
    assert.ok(foreignReplies.every((status) => status === 500), JSON.stringify(foreignReplies));
    assert.equal(await eulaAccepted(), 'false', 'the licence is still not accepted');
    const history = await ownCall('getActionHistory', { filter: 'eula' });
    assert.equal(history.status, 200, history.body);
    assert.equal(JSON.parse(history.body).response.actionhistory.total, '0', history.body);

    // The same call from the interface's own page is served: it was the origin that was refused.
    const accepted = await ownCall('setEulaStatus', { accepted: 'true' });
    assert.equal(accepted.status, 200, accepted.body);
    assert.equal(await eulaAccepted(), 'true');
  });
});

describe('the agent\'s port at another loopback address or name', () => {
  let agent;
  let port;
  let browser;

  before(async () => {
    agent = await startAgent();
    port = new URL(agent.url).port;
    browser = await openBrowser();
    browser.context.setDefaultTimeout(15000);
  });

  after(async () => {
    await closeBrowser(browser);
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  test('a typed localhost address lands on the interface at 127.0.0.1', async () => {
    const page = await browser.context.newPage();
    const statuses = [];
    page.on('response', (response) => statuses.push([response.url(), response.status()]));
    await page.goto(`http://localhost:${port}/`);
    await page.waitForURL(agent.url + 'ux/index.html');
    await page.locator('body[data-ready="true"]').waitFor();
    await page.locator('#event-status[data-state="live"]').waitFor();
    assert.deepEqual(statuses[0], [`http://localhost:${port}/`, 307]);
    assert.deepEqual(statuses[1], [agent.url, 200]);
    await page.close();
  });

  // Another account's server on the agent's port, at 127.0.0.2 and at [::1]. Where the machine has
  // IPv6 routes Chromium tries [::1] first for localhost; the test's network namespace has none, so
  // Chromium takes 127.0.0.1 for localhost here, and the page at [::1] is opened by its address.
  for (const [host, pageUrl] of [
    ['127.0.0.2', (p) => `http://127.0.0.2:${p}/evil.html`],
    ['::1', (p) => `http://[::1]:${p}/evil.html`],
  ]) {
    test(`a page served from ${host} on the agent's port gets no event and no reply`, async () => {
      const server = await serveAttackPage(agent.url, host, Number(port));
      try {
        const foreign = await browser.context.newPage();
        const frames = [];
        const replies = [];
        foreign.on('websocket', (socket) => socket.on('framereceived', (frame) => frames.push(frame.payload)));
        foreign.on('response', (response) => {
          if (response.url().startsWith(agent.url)) replies.push(response.status());
        });
        await foreign.goto(pageUrl(port));
        assert.equal(await foreign.evaluate(() => document.title), 'another local server', 'the page came from the test\'s server');
        await foreign.waitForFunction(() => window.report.sockets.every((socket) => socket.ended || socket.opened));
        assert.deepEqual(await foreign.evaluate(() => window.report.sockets), [{ opened: false, frames: 0, ended: true }]);

        const init = await foreign.evaluate(() => window.post('init', { domId: 'evil' }, { mode: 'no-cors' }));
        assert.deepEqual(init, { type: 'opaque', status: 0, text: '' });
        const cors = await foreign.evaluate(() => window.post('init', { domId: 'evil' }, { mode: 'cors' }));
        assert.ok(cors.failed, JSON.stringify(cors));
        await foreign.waitForTimeout(300);
        assert.ok(replies.length >= 1, `${replies.length} replies seen`);
        assert.ok(replies.every((status) => status === 500), JSON.stringify(replies));
        assert.deepEqual(frames, []);
        await foreign.close();
      } finally {
        await closeServer(server);
      }
    });
  }
});
