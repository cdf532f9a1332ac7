// Keeps the status page's files in a cache: later visits are served from it
// at once while a fresh copy is fetched for the visit after. The status
// document itself always comes from the server.
'use strict';

// Version 2: the page's references became relative, so that it also works
// under a path prefix of a reverse proxy.
const CACHE = 'burrow-status-v2';
// The directory this worker is served from ("/status/" or, behind a proxy,
// "/prefix/status/"); the page's files are named relative to it.
const SCOPE = new URL('./', self.location).pathname;
const ASSET_MANIFEST = new URL('asset-manifest.json', self.location).href;
const INDEX_PAGE = 'index.html';

// The page's files as the asset manifest lists them; a directory's
// index.html is cached under the directory, the address the page is visited at.
async function pageFiles() {
  const res = await fetch(ASSET_MANIFEST, { cache: 'no-store' });
  if (!res.ok) throw new Error('asset manifest: status ' + res.status);
  const manifest = await res.json();
  const urls = new Set([SCOPE]);
  for (const name of Object.values(manifest.files || {})) {
    if (typeof name !== 'string' || name.endsWith('.map')) continue;
    const url = new URL(name, ASSET_MANIFEST).pathname;
    urls.add(url.endsWith('/' + INDEX_PAGE) ? url.slice(0, -INDEX_PAGE.length) : url);
  }
  return [...urls];
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(await pageFiles());
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

function isPageFile(request) {
  if (request.method !== 'GET') return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && url.pathname.startsWith(SCOPE);
}

self.addEventListener('fetch', (event) => {
  if (!isPageFile(event.request)) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    const cached = await cache.match(event.request, { ignoreSearch: true });
    const fresh = fetch(event.request).then((res) => {
      if (res.ok && res.type === 'basic' && !res.redirected) {
        cache.put(event.request, res.clone());
      }
      return res;
    });
    if (cached) {
      event.waitUntil(fresh.catch(() => undefined));
      return cached;
    }
    return fresh;
  })());
});
