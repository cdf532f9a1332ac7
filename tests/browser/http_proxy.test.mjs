// Headless Chromium with the client's HTTP proxy port as its one proxy, for
// plain and HTTPS pages alike (a browser sends CONNECT for https), against
// real `burrow server` and `burrow client` processes and origins on
// 127.0.0.1.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import {
  CHROMIUM_ARGS, children, chromium, findOnPath, freePort, selfSignedCert, sleep,
} from './browser_rig.mjs';

const BURROW_BIN = process.env.BURROW_BIN;
const START_MS = 15000;
const POLL_MS = 50;
const PAGE_MS = 20000;

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Starts `burrow <args>` and waits until `port` accepts.
async function startBurrow(args, port) {
  const child = spawn(BURROW_BIN, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(child);
  const proc = { child, log: '' };
  child.stderr.on('data', (d) => { proc.log += d; });
  child.once('exit', () => children.delete(child));
  const deadline = Date.now() + START_MS;
  while (Date.now() < deadline && child.exitCode === null) {
    if (await accepts(port)) return proc;
    await sleep(POLL_MS);
  }
  child.kill('SIGKILL');
  throw new Error(`burrow ${args.join(' ')} did not open port ${port}:\n${proc.log}`);
}

function stop(proc) {
  if (!proc || proc.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    proc.child.once('exit', resolve);
    proc.child.kill('SIGKILL');
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function page(title) {
  return `<!doctype html><title>${title}</title><p id="where">${title}</p>`;
}

describe('browser through the HTTP proxy port', { concurrency: false }, () => {
  let browser;
  let server;
  let client;
  let plainOrigin;
  let tlsOrigin;
  let plainPort;
  let tlsPort;
  let tmp;
  const seen = [];

  before(async () => {
    assert.ok(BURROW_BIN, 'BURROW_BIN names the burrow binary');
    const chromiumPath = findOnPath('chromium');
    assert.ok(chromiumPath, 'chromium is on PATH (scripts/bootstrap.sh installs it)');
    tmp = mkdtempSync(path.join(os.tmpdir(), 'burrow-browser-proxy-'));
    const { cert, key } = selfSignedCert(tmp, 'localhost', 'DNS:localhost');

    plainOrigin = http.createServer((req, res) => {
      seen.push(`http ${req.url}`);
      res.setHeader('Content-Type', 'text/html');
      res.end(page('plain page'));
    });
    tlsOrigin = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
      seen.push(`https ${req.url}`);
      res.setHeader('Content-Type', 'text/html');
      res.end(page('secure page'));
    });
    plainPort = await listen(plainOrigin);
    tlsPort = await listen(tlsOrigin);

    const serverPort = await freePort();
    server = await startBurrow(['server', '--addr', `127.0.0.1:${serverPort}`], serverPort);
    const socksPort = await freePort();
    const httpPort = await freePort();
    client = await startBurrow(['client', '--remote', `ws://127.0.0.1:${serverPort}`,
      '--addr', `127.0.0.1:${socksPort}`, '--http', '--http-addr', `127.0.0.1:${httpPort}`], httpPort);

    browser = await chromium.launch({
      executablePath: chromiumPath,
      args: [...CHROMIUM_ARGS,
        `--proxy-server=http://127.0.0.1:${httpPort}`,
        // Chromium sends loopback addresses past any proxy unless told.
        '--proxy-bypass-list=<-loopback>'],
    });
  });

  after(async () => {
    await browser?.close();
    await Promise.all([stop(client), stop(server)]);
    plainOrigin?.close();
    tlsOrigin?.close();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('loads a plain page and an HTTPS page through the one port', async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const tab = await context.newPage();
      await tab.goto(`http://127.0.0.1:${plainPort}/plain`, { timeout: PAGE_MS });
      assert.equal(await tab.locator('#where').innerText(), 'plain page');
      await tab.goto(`https://localhost:${tlsPort}/secure`, { timeout: PAGE_MS });
      assert.equal(await tab.locator('#where').innerText(), 'secure page');
    } finally {
      await context.close();
    }
    assert.ok(seen.includes('http /plain'), seen.join(', '));
    assert.ok(seen.includes('https /secure'), seen.join(', '));
    // Both went through the tunnel: the client recorded each target.
    assert.match(client.log, new RegExp(`address=.?127\\.0\\.0\\.1:${plainPort}`), client.log);
    assert.match(client.log, new RegExp(`address=.?localhost:${tlsPort}`), client.log);
  });

  test('gets a 502 page for a site the server cannot reach', async () => {
    const closed = await freePort();
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const tab = await context.newPage();
      const res = await tab.goto(`http://127.0.0.1:${closed}/`, { timeout: PAGE_MS });
      assert.equal(res.status(), 502);
      assert.match(await tab.locator('body').innerText(), /burrow: no response from/);
    } finally {
      await context.close();
    }
  });
});
