// The interface's own files as the browser receives them: the script as text/javascript and the string
// files as application/json, set by the front; every other file of the document root answered as
// before, its head in the engine's form with the engine's own type and its body the file's bytes; a
// missing file and a service call keep their replies.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { closeBrowser, openBrowser, repositoryRoot, startAgent, stopAgentCleanly } from './agent.mjs';

const documentRoot = path.join(repositoryRoot, 'html_docs');
const READ_TIMEOUT_MS = 10000;
// What the front sets, by suffix; every other file keeps the engine's built-in type.
const CURRENT = { '.js': 'text/javascript', '.json': 'application/json', '.svg': 'image/svg+xml' };
const BUILT_IN = { '.html': 'text/html', '.css': 'text/css', '.xml': 'text/xml' };

function filesBelow(folder) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    return entry.isDirectory() ? filesBelow(full) : [full];
  });
}

// One request on its own connection; the whole reply as bytes, once the server closes.
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect(port, '127.0.0.1', () => socket.end(request));
    socket.setTimeout(READ_TIMEOUT_MS, () => socket.destroy(new Error('no reply in time: ' + request)));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks)));
  });
}

function split(reply) {
  const end = reply.indexOf('\r\n\r\n');
  assert.ok(end > 0, 'a reply head: ' + reply.toString('latin1', 0, 200));
  return { head: reply.toString('latin1', 0, end + 4), body: reply.subarray(end + 4) };
}

describe('media types of the interface', () => {
  let agent;
  let port;
  let origin;

  before(async () => {
    agent = await startAgent();
    origin = agent.url.replace(/\/$/, '');
    port = Number(new URL(agent.url).port);
  });

  after(async () => {
    if (!agent) return;
    await stopAgentCleanly(agent);
  });

  const get = (uri) => exchange(port, `GET ${uri} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nReferer: ${origin}/ux/index.html\r\nConnection: close\r\n\r\n`);

  test('Chromium receives the script and the string files under their current types', async () => {
    const browser = await openBrowser();
    const { context, page } = browser;
    try {
      const types = new Map();
      page.on('response', (response) => types.set(new URL(response.url()).pathname, response.headers()['content-type']));
      await page.goto(agent.url + 'ux/index.html');
      await page.locator('body[data-ready="true"]').waitFor({ timeout: 15000 });
      await page.selectOption('#locale', 'de-DE');
      await page.waitForFunction(() => document.documentElement.lang === 'de-DE' && document.body.dataset.ready === 'true');
      assert.equal(types.get('/ux/app.js'), 'text/javascript');
      assert.equal(types.get('/ux/strings-en-GB.json'), 'application/json');
      assert.equal(types.get('/ux/strings-de-DE.json'), 'application/json');
      assert.equal(types.get('/ux/style.css'), 'text/css');
    } finally {
      await closeBrowser(browser);
    }
  });

  test('every file of the document root: its type, the engine\'s head and the file\'s own bytes', async () => {
    const files = filesBelow(documentRoot);
    assert.ok(files.length >= 7, files.join(', '));
    for (const file of files) {
      const uri = '/' + path.relative(documentRoot, file).split(path.sep).join('/');
      const suffix = path.extname(file).toLowerCase();
      const type = CURRENT[suffix] || BUILT_IN[suffix];
      assert.ok(type, `a known type for ${uri}`);
      const content = fs.readFileSync(file);
      const { head, body } = split(await get(uri));
      assert.match(head, new RegExp('^HTTP/1\\.1 200 OK\r\nDate: [^\r]+\r\nLast-Modified: [^\r]+\r\nEtag: "[^"\r]+"\r\n' +
        `Content-Type: ${type.replace(/[+.]/g, '\\$&')}\r\nContent-Length: ${content.length}\r\n` +
        'Connection: close\r\nAccept-Ranges: bytes\r\n\r\n$'), uri);
      assert.ok(body.equals(content), `${uri}: the file's bytes`);
    }
  });

  test('a missing file, a missing script and a service call keep their replies', async () => {
    // A missing file is answered alike whatever its suffix: the types are only for files that exist.
    const missing = (await get('/ux/missing.txt')).toString('latin1');
    for (const uri of ['/ux/missing.js', '/ux/missing.json', '/ux/missing.svg']) {
      assert.equal((await get(uri)).toString('latin1').replace(/Date: [^\r]+/, ''), missing.replace(/Date: [^\r]+/, ''), uri);
    }
    const form = 'domId=media';
    const reply = await exchange(port, `POST /UpdateServiceProxySkeleton/init.svc HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Referer: ${origin}/ux/index.html\r\nContent-Type: application/x-www-form-urlencoded\r\n` +
      `Content-Length: ${form.length}\r\nConnection: close\r\n\r\n${form}`);
    const { head, body } = split(reply);
    assert.equal(head, 'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json; charset=utf-8\r\n\r\n');
    assert.equal(JSON.parse(body.toString('utf8')).response.status.statuscode, '0');
  });
});
