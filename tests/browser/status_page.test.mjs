// The status page in headless Chromium against real `burrow server --status`
// processes on 127.0.0.1: one plain, one over TLS, both with a non-root
// WebSocket base path. Screenshots go to $BURROW_ARTIFACTS.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  CHROMIUM_ARGS, children, chromium, findOnPath, freePort, selfSignedCert, sleep,
} from './browser_rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const BURROW_BIN = process.env.BURROW_BIN;
const ARTIFACTS = process.env.BURROW_ARTIFACTS || path.join(here, '..', '..', 'artifacts');
const BASE_PATH = '/tunnel/';
const SERVER_START_MS = 15000;
const POLL_MS = 50;
const WAIT_MS = 10000;
// Requests that a test rewrites must not be answered by the page's service
// worker instead.
const ROUTED = { serviceWorkers: 'block' };
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const CLIENT_RECORD = '{"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false}\n';
// Valid identifier texts for proxy connections opened by the test.
const PROXY_IDS = ['1nYz7gAACOWDKnY3vjztg4IXkiN', '1nYz7gAACOWDKnY3vjztg4IXkiM'];
const UP_TIME_DOC_SECONDS = 3725;
// How the page writes the units of the up time.
const UNIT_SECONDS = [[/(\d+) day/, 86400], [/(\d+) hour/, 3600], [/(\d+) minute/, 60],
  [/(\d+) second/, 1]];

// Polls `probe` until it returns a truthy value or WAIT_MS pass.
async function waitFor(probe, what) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(POLL_MS);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Starts a server and waits until its status API answers. A port taken
// between picking and binding makes the process exit; then another is tried.
async function startServer(extraArgs, scheme) {
  let lastLog = '';
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(BURROW_BIN,
      ['server', '--status', '--addr', `127.0.0.1:${port}`, '--ws_base_path', BASE_PATH, ...extraArgs],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(child);
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    let exited = false;
    child.once('exit', () => { exited = true; children.delete(child); });

    const origin = `${scheme}://127.0.0.1:${port}`;
    const deadline = Date.now() + SERVER_START_MS;
    while (!exited && Date.now() < deadline) {
      if (await answers(`${origin}/api/status/`)) return { child, origin, port };
      await sleep(POLL_MS);
    }
    if (!exited) {
      child.kill('SIGKILL');
      throw new Error(`server on ${origin} did not answer:\n${log}`);
    }
    lastLog = log;
  }
  throw new Error(`${BURROW_BIN} server did not start; its last log:\n${lastLog}`);
}

// Whether the URL answers 200; certificates are not checked, the TLS
// server's is self-signed.
function answers(url) {
  const get = url.startsWith('https:') ? https.get : http.get;
  return new Promise((resolve) => {
    const req = get(url, { rejectUnauthorized: false }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
  });
}

function stopServer(server) {
  if (!server || server.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    server.child.once('exit', resolve);
    server.child.kill('SIGTERM');
  });
}

async function statusDoc(server) {
  const res = await fetch(`${server.origin}/api/status/`);
  return res.json();
}

// Fetches the real document and changes it before the page sees it.
function rewriteStatus(page, change) {
  return page.route('**/api/status', async (route) => {
    const response = await route.fetch();
    const doc = await response.json();
    change(doc);
    await route.fulfill({ response, json: doc });
  });
}

async function openStatus(context, origin, options = {}) {
  const page = await context.newPage();
  if (options.before) await options.before(page);
  await page.goto(`${origin}/status/`);
  if (options.waitPanels !== false) await page.locator('#panels').waitFor({ state: 'visible' });
  return page;
}

const text = (page, selector) => page.locator(selector).innerText();

describe('status page', { concurrency: false }, () => {
  let browser;
  let plain;
  let tls;
  let tmp;

  before(async () => {
    assert.ok(BURROW_BIN, 'BURROW_BIN names the burrow binary');
    const chromiumPath = findOnPath('chromium');
    assert.ok(chromiumPath, 'chromium is on PATH (scripts/bootstrap.sh installs it)');
    mkdirSync(ARTIFACTS, { recursive: true });
    tmp = mkdtempSync(path.join(os.tmpdir(), 'burrow-browser-'));
    const { cert, key } = selfSignedCert(tmp, '127.0.0.1', 'IP:127.0.0.1');

    plain = await startServer([], 'http');
    tls = await startServer(['--tls', '--tls-cert-file', cert, '--tls-key-file', key], 'https');
    browser = await chromium.launch({ executablePath: chromiumPath, args: CHROMIUM_ARGS });
  });

  after(async () => {
    await browser?.close();
    await Promise.all([stopServer(plain), stopServer(tls)]);
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  test('shows the server information with the ws address and base path', async () => {
    const context = await browser.newContext({ viewport: DESKTOP });
    try {
      const page = await openStatus(context, plain.origin);
      assert.equal(await page.title(), 'burrow status');
      assert.equal(await text(page, 'h1'), 'burrow status');
      assert.equal(await page.locator('#home').getAttribute('href'), 'https://burrow.example.org');

      assert.equal(await text(page, '#version'), '0.5.0');
      assert.equal(await page.locator('#version-popover').isVisible(), false);
      await page.click('#version');
      const popover = page.locator('#version-popover');
      await popover.waitFor({ state: 'visible' });
      const popText = await popover.innerText();
      assert.match(popText, /Protocol version: 4/);
      assert.match(popText, /Compatible protocol version: 3/);
      assert.match(popText, /lowest protocol version allowed for clients/);
      await page.keyboard.press('Escape');
      await popover.waitFor({ state: 'hidden' });

      assert.equal(await text(page, '#address'), `ws://127.0.0.1:${plain.port}${BASE_PATH}`);
      assert.equal(await text(page, '#socks5'), 'enabled');
      assert.equal(await text(page, '#http'), 'enabled');
      assert.equal(await text(page, '#conn-key'), 'disabled');
      assert.equal(await text(page, '#ssl'), 'not support');

      assert.equal(await page.locator('#conn-key-hint').isVisible(), false);
      await page.hover('#conn-key');
      await page.locator('#conn-key-hint').waitFor({ state: 'visible' });
      assert.match(await text(page, '#conn-key-hint'), /administrator/);

      assert.match(await text(page, '#panels'), /In service/);
      assert.equal(await text(page, '#transfer'), 'unknown TiB');
      assert.equal(await page.locator('#loading').isVisible(), false);
      assert.equal(await page.locator('#error').isVisible(), false);
    } finally {
      await context.close();
    }
  });

  test('the router sends /status to /status/', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(`${plain.origin}/status`);
      assert.equal(page.url(), `${plain.origin}/status/`);
      assert.equal(res.status(), 200);
      await page.locator('#panels').waitFor({ state: 'visible' });
    } finally {
      await context.close();
    }
  });

  test('counts WebSocket clients and proxy connections as they come and go', async () => {
    const targets = [];
    const target = net.createServer((sock) => targets.push(sock));
    await new Promise((r) => target.listen(0, '127.0.0.1', r));
    const targetAddr = `127.0.0.1:${target.address().port}`;
    const context = await browser.newContext({ viewport: DESKTOP });
    try {
      // The tunnel clients run in a page of the server's origin, so that the
      // WebSocket upgrade passes the same-origin check.
      const tunnels = await context.newPage();
      await tunnels.goto(`${plain.origin}/status/robots.txt`);
      await tunnels.evaluate(({ url, record, ids, addr }) => {
        window.tunnels = [];
        const open = (withProxy, id) => new Promise((resolve, reject) => {
          const ws = new WebSocket(url);
          window.tunnels.push(ws);
          let negotiated = false;
          ws.onerror = () => reject(new Error('websocket error'));
          ws.onopen = () => ws.send(record);
          ws.onmessage = (ev) => {
            if (!negotiated) {
              negotiated = true;
              if (!withProxy) return resolve();
              ws.send(JSON.stringify({ id, type: 'est',
                data: { proxy_type: 0, addr, with_data: false, base64: '' } }) + '\n');
              return;
            }
            const msg = JSON.parse(ev.data);
            // The first data message is the server's reply once the target
            // is connected and the proxy connection is registered.
            if (msg.id === id && msg.type === 'data') resolve();
          };
        });
        window.openTunnels = Promise.all([open(true, ids[0]), open(true, ids[1]), open(false)]);
      }, { url: `ws://127.0.0.1:${plain.port}${BASE_PATH}`, record: CLIENT_RECORD, ids: PROXY_IDS,
        addr: targetAddr });
      await tunnels.evaluate(() => window.openTunnels);

      const doc = await waitFor(async () => {
        const d = await statusDoc(plain);
        return d.statistics.clients === 3 && d.statistics.proxies === 2 && d;
      }, '3 clients and 2 proxies');
      assert.equal(doc.statistics.clients, 3);

      const page = await openStatus(context, plain.origin);
      assert.equal(await text(page, '#clients'), '3');
      assert.equal(await text(page, '#proxies'), '2');
      await page.screenshot({ path: path.join(ARTIFACTS, 'status-desktop.png'), fullPage: true });

      const phone = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true,
        deviceScaleFactor: 2 });
      try {
        const small = await openStatus(phone, plain.origin);
        assert.equal(await text(small, '#clients'), '3');
        // Nothing may stick out sideways on a narrow screen.
        const overflow = await small.evaluate(() =>
          document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.equal(overflow, 0);
        await small.screenshot({ path: path.join(ARTIFACTS, 'status-phone.png'), fullPage: true });
      } finally {
        await phone.close();
      }

      // The target ends one proxy connection; then the clients leave.
      targets[0].destroy();
      await waitFor(async () => (await statusDoc(plain)).statistics.proxies === 1, '1 proxy left');
      await tunnels.evaluate(() => window.tunnels.forEach((ws) => ws.close()));
      await waitFor(async () => {
        const s = (await statusDoc(plain)).statistics;
        return s.clients === 0 && s.proxies === 0;
      }, 'no clients left');

      await page.reload();
      await page.locator('#panels').waitFor({ state: 'visible' });
      assert.equal(await text(page, '#clients'), '0');
      assert.equal(await text(page, '#proxies'), '0');
    } finally {
      await context.close();
      for (const s of targets) s.destroy();
      await new Promise((r) => target.close(r));
    }
  });

  test('counts the up time on every second', async () => {
    const context = await browser.newContext(ROUTED);
    try {
      const page = await openStatus(context, plain.origin, {
        before: async (p) => {
          await p.clock.install();
          await rewriteStatus(p, (doc) => { doc.statistics.up_time = UP_TIME_DOC_SECONDS; });
        },
      });
      assert.equal(await text(page, '#up-time'), '1 hour(s) 2 minute(s) 5 second(s)');
      await page.clock.runFor(1000);
      assert.equal(await text(page, '#up-time'), '1 hour(s) 2 minute(s) 6 second(s)');
      await page.clock.runFor(55 * 1000);
      assert.equal(await text(page, '#up-time'), '1 hour(s) 3 minute(s) 1 second(s)');
      // A tab woken after a long sleep catches up at once.
      await page.clock.fastForward(23 * 3600 * 1000);
      assert.equal(await text(page, '#up-time'), '1 day(s) 0 hour(s) 3 minute(s) 1 second(s)');
    } finally {
      await context.close();
    }
  });

  test('the live up time starts from the server value', async () => {
    const context = await browser.newContext();
    try {
      const page = await openStatus(context, plain.origin, { before: (p) => p.clock.install() });
      const served = (await statusDoc(plain)).statistics.up_time;
      const shown = await text(page, '#up-time');
      assert.match(shown, /second\(s\)$/);
      const seconds = (t) => UNIT_SECONDS.reduce((sum, [re, size]) => {
        const m = t.match(re);
        return sum + (m ? Number(m[1]) * size : 0);
      }, 0);
      assert.ok(Math.abs(seconds(shown) - served) <= 1, `${shown} vs ${served} s`);
      await page.clock.runFor(3000);
      assert.equal(seconds(await text(page, '#up-time')), seconds(shown) + 3);
    } finally {
      await context.close();
    }
  });

  test('copies the client address and says so', async () => {
    const context = await browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
    try {
      const page = await openStatus(context, plain.origin);
      assert.equal(await page.locator('#toast').isVisible(), false);
      await page.click('#copy');
      const toast = page.locator('#toast');
      await toast.waitFor({ state: 'visible' });
      assert.equal(await toast.innerText(), 'Remote server address copied');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(copied, `ws://127.0.0.1:${plain.port}${BASE_PATH}`);
    } finally {
      await context.close();
    }
  });

  test('shows the wss address when loaded over HTTPS', async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const page = await openStatus(context, tls.origin);
      assert.equal(await text(page, '#address'), `wss://127.0.0.1:${tls.port}${BASE_PATH}`);
      // TLS of the listener is not what the document reports.
      assert.equal(await text(page, '#ssl'), 'not support');
    } finally {
      await context.close();
    }
  });

  test('shows the wss address when the document reports TLS', async () => {
    const context = await browser.newContext(ROUTED);
    try {
      const page = await openStatus(context, plain.origin, {
        before: (p) => rewriteStatus(p, (doc) => {
          doc.info.ssl_enabled = true;
          doc.info.http_enabled = false;
          doc.info.http_disabled_reason = 'disabled';
          doc.info.server_base_url = '/';
        }),
      });
      assert.equal(await text(page, '#address'), `wss://127.0.0.1:${plain.port}`);
      assert.equal(await text(page, '#ssl'), 'enabled');
      assert.equal(await text(page, '#http'), 'disabled');
    } finally {
      await context.close();
    }
  });

  // Behind a reverse proxy the page lives below a prefix: the server's own
  // base path, or a prefix the proxy strips (simulated here by routing).
  // Every request of the page must stay below it.
  const prefixes = [
    { name: 'below the WebSocket base path', dir: `${BASE_PATH}status/`, strip: null,
      address: (port) => `ws://127.0.0.1:${port}${BASE_PATH}`, under: BASE_PATH },
    { name: 'below a prefix the proxy strips', dir: '/burrow/status/', strip: '/burrow',
      address: (port) => `ws://127.0.0.1:${port}/burrow${BASE_PATH}`, under: '/burrow/' },
  ];
  for (const p of prefixes) {
    test(`works ${p.name}`, async () => {
      const context = await browser.newContext(p.strip ? ROUTED : {});
      try {
        const page = await context.newPage();
        if (p.strip) {
          await page.route(`${plain.origin}${p.strip}/**`, async (route) => {
            const url = new URL(route.request().url());
            url.pathname = url.pathname.slice(p.strip.length);
            // Redirects are followed here: the browser would not route the
            // request it makes for one.
            await route.fulfill({ response: await route.fetch({ url: url.href }) });
          });
        }
        const paths = [];
        page.on('request', (r) => {
          const url = new URL(r.url());
          if (url.origin === plain.origin) paths.push(url.pathname);
        });
        await page.goto(`${plain.origin}${p.dir}`);
        await page.locator('#panels:not([hidden]), #error:not([hidden])').waitFor();
        assert.equal(await page.locator('#error').isVisible(), false,
          `${await text(page, '#error-message')}; requests: ${paths.join(' ')}`);
        assert.equal(await text(page, '#address'), p.address(plain.port));
        assert.ok(paths.includes(`${p.under}api/status/`) || paths.includes(`${p.under}api/status`),
          `the document was fetched below ${p.under}: ${paths.join(' ')}`);
        for (const requested of paths) {
          assert.ok(requested.startsWith(p.under), `${requested} is outside ${p.under}`);
        }
        if (!p.strip) {
          const scope = await Promise.race([
            page.evaluate(async () => (await navigator.serviceWorker.ready).scope),
            sleep(WAIT_MS).then(() => 'no service worker'),
          ]);
          assert.equal(scope, `${plain.origin}${p.dir}`);
        }
      } finally {
        await context.close();
      }
    });
  }

  test('shows a spinner until the document comes', async () => {
    const context = await browser.newContext(ROUTED);
    try {
      let release;
      const held = new Promise((r) => { release = r; });
      const page = await openStatus(context, plain.origin, {
        waitPanels: false,
        before: (p) => p.route('**/api/status', async (route) => {
          await held;
          await route.continue();
        }),
      });
      await page.locator('#loading .spinner').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#panels').isVisible(), false);
      release();
      await page.locator('#panels').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#loading').isVisible(), false);
    } finally {
      await context.close();
    }
  });

  const failures = [
    { name: 'network failure', route: (r) => r.abort('connectionrefused'), message: /^Failed to fetch$/ },
    { name: 'server error', route: (r) => r.fulfill({ status: 500, body: '' }),
      message: /^Request failed with status code 500$/ },
    { name: 'no document', route: (r) => r.fulfill({ status: 200, contentType: 'application/json',
      body: 'not json' }), message: /^Error while loading server status\.$/ },
  ];
  for (const f of failures) {
    test(`shows an error banner on ${f.name}`, async () => {
      const context = await browser.newContext({ ...ROUTED, viewport: DESKTOP });
      try {
        const page = await openStatus(context, plain.origin, {
          waitPanels: false,
          before: (p) => p.route('**/api/status', f.route),
        });
        const banner = page.locator('#error');
        await banner.waitFor({ state: 'visible' });
        assert.match(await text(page, '#error-message'), f.message);
        assert.equal(await page.locator('#loading').isVisible(), false);
        assert.equal(await page.locator('#panels').isVisible(), false);
        if (f.name === 'server error') {
          await page.screenshot({ path: path.join(ARTIFACTS, 'status-error.png') });
        }
      } finally {
        await context.close();
      }
    });
  }

  test('fetches the document exactly once', async () => {
    const context = await browser.newContext();
    try {
      const requests = [];
      const page = await context.newPage();
      page.on('request', (req) => {
        // Redirect hops are the same fetch.
        if (new URL(req.url()).pathname.startsWith('/api/') && !req.redirectedFrom()) {
          requests.push(req.url());
        }
      });
      await page.clock.install();
      await page.goto(`${plain.origin}/status/`);
      await page.locator('#panels').waitFor({ state: 'visible' });
      await page.clock.runFor(10 * 1000);
      assert.deepEqual(requests, [`${plain.origin}/api/status`]);
    } finally {
      await context.close();
    }
  });

  test('the service worker caches the page for later visits', async () => {
    const context = await browser.newContext();
    try {
      const page = await openStatus(context, plain.origin);
      const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
      assert.equal(scope, `${plain.origin}/status/`);
      const cached = await waitFor(() => page.evaluate(async () => {
        const names = await caches.keys();
        if (names.length === 0) return null;
        const keys = await (await caches.open(names[0])).keys();
        return keys.map((r) => new URL(r.url).pathname).sort();
      }), 'cached files');
      for (const file of ['/status/', '/status/static/css/main.css', '/status/static/js/main.js',
        '/status/manifest.json']) {
        assert.ok(cached.includes(file), `${file} cached: ${cached}`);
      }
      assert.ok(!cached.some((p) => p.startsWith('/api/')), 'the document is never cached');

      // Offline, the page still comes up and reports that no document came.
      await context.setOffline(true);
      await page.reload();
      await page.locator('#error').waitFor({ state: 'visible' });
      assert.equal(await text(page, 'h1'), 'burrow status');
    } finally {
      await context.setOffline(false);
      await context.close();
    }
  });

  test('serves the manifest, icons and robots.txt', async () => {
    const manifest = await (await fetch(`${plain.origin}/status/manifest.json`)).json();
    assert.equal(manifest.short_name, 'burrow status');
    assert.equal(manifest.name, 'Status of burrow');
    assert.equal(manifest.start_url, '.');
    assert.equal(manifest.display, 'standalone');
    assert.equal(manifest.theme_color, '#47B881');
    for (const icon of manifest.icons) {
      const res = await fetch(new URL(icon.src, `${plain.origin}/status/manifest.json`));
      assert.equal(res.status, 200, icon.src);
      assert.equal(res.headers.get('content-type'), icon.type, icon.src);
    }
    const robots = await fetch(`${plain.origin}/status/robots.txt`);
    assert.match(await robots.text(), /User-agent: \*\s+Disallow:\s*$/);
    const missing = await fetch(`${plain.origin}/status/nothing-here.js`);
    assert.equal(missing.status, 404);
  });
});
