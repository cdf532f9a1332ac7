// What the browser tests share: playwright's Chromium, free loopback ports,
// self-signed certificates and the children they start, killed on exit.

import { execFileSync } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error(`playwright-core is missing (${e.message}); run scripts/bootstrap.sh, ` +
    `which runs "npm ci" in ${here}`);
  process.exit(1);
}

export const CHROMIUM_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch { /* not here */ }
  }
  return null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Children still running when the test process exits are killed.
export const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// Writes cert.pem and key.pem to `dir` for `name` (the subject) and
// `altName` (e.g. DNS:localhost).
export function selfSignedCert(dir, name, altName) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', `/CN=${name}`, '-addext', `subjectAltName=${altName}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { cert, key };
}
