// The status page: fetches the status document once and shows it.
'use strict';

(function () {
  const FALLBACK_ERROR = 'Error while loading server status.';
  const COPIED_NOTICE = 'Remote server address copied';
  const COPY_FAILED_NOTICE = 'Could not copy the address';
  const TOAST_MS = 3000;
  const TICK_MS = 1000;
  const UNITS = [['day', 86400], ['hour', 3600], ['minute', 60], ['second', 1]];

  const $ = (id) => document.getElementById(id);

  // 3725 -> "1 hour(s) 2 minute(s) 5 second(s)": leading zero units are left
  // out, later ones are kept so the width stays steady.
  function formatUpTime(total) {
    let rest = Math.max(0, Math.floor(total));
    const parts = [];
    for (const [name, size] of UNITS) {
      const n = Math.floor(rest / size);
      rest -= n * size;
      if (parts.length > 0 || n > 0 || size === 1) parts.push(n + ' ' + name + '(s)');
    }
    return parts.join(' ');
  }

  // The path the page is served below: "/" for "/status/", or a reverse
  // proxy's prefix such as "/burrow/" for "/burrow/status/", or the
  // WebSocket base path when the page is served below it.
  function pagePrefix(location) {
    const path = location.pathname;
    const at = path.lastIndexOf('/status/');
    return at < 0 ? '/' : path.slice(0, at + 1);
  }

  // The address a client dials: the page's host with the WebSocket base path,
  // below the prefix the page itself is served under.
  function clientAddress(info, location) {
    const secure = info.ssl_enabled === true || location.protocol === 'https:';
    const origin = (secure ? 'wss' : 'ws') + '://' + location.host;
    const base = info.server_base_url || '/';
    const prefix = pagePrefix(location);
    if (prefix === '/') return origin + (base !== '/' ? base : '');
    if (prefix.endsWith(base)) return origin + prefix;
    return origin + prefix.slice(0, -1) + base;
  }

  function enabledText(enabled, reason) {
    return enabled ? 'enabled' : reason;
  }

  function setState(el, enabled, reason) {
    el.textContent = enabledText(enabled, reason);
    el.classList.toggle('state-on', !!enabled);
    el.classList.toggle('state-off', !enabled);
  }

  let toastTimer = 0;
  function showToast(text) {
    const toast = $('toast');
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toast.hidden = true; }, TOAST_MS);
  }

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    // Pages served over plain HTTP from a non-local host have no clipboard API.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('copy refused');
  }

  function setupPopover() {
    const button = $('version');
    const popover = $('version-popover');
    const show = (open) => {
      popover.hidden = !open;
      button.setAttribute('aria-expanded', String(open));
    };
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      show(popover.hidden);
    });
    popover.addEventListener('click', (e) => e.stopPropagation());
    document.addEventListener('click', () => show(false));
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') show(false);
    });
  }

  function startUpTime(upTime) {
    const el = $('up-time');
    const started = performance.now();
    // Counted from elapsed time, not from ticks, so a throttled background
    // tab still shows the right value when it wakes up.
    const render = () => {
      el.textContent = formatUpTime(upTime + Math.floor((performance.now() - started) / TICK_MS));
    };
    render();
    setInterval(render, TICK_MS);
  }

  function render(doc) {
    const info = doc.info;
    const stats = doc.statistics;
    const version = info.version || {};

    $('version').textContent = version.version_str;
    $('version-code').textContent = String(version.version_code);
    $('compatible-version').textContent = String(version.compatible_version);

    const address = clientAddress(info, window.location);
    $('address').textContent = address;
    $('copy').addEventListener('click', () => {
      copyText(address).then(() => showToast(COPIED_NOTICE), () => showToast(COPY_FAILED_NOTICE));
    });

    setState($('socks5'), info.socks5_enabled, info.socks5_disabled_reason);
    setState($('http'), info.http_enabled, info.http_disabled_reason);
    setState($('conn-key'), info.conn_key_enable, info.conn_key_disabled_reason);
    setState($('ssl'), info.ssl_enabled, info.ssl_disabled_reason);

    $('clients').textContent = String(stats.clients);
    $('proxies').textContent = String(stats.proxies);
    startUpTime(Number(stats.up_time) || 0);

    setupPopover();
    $('panels').hidden = false;
  }

  function showError(message) {
    $('error-message').textContent = message || FALLBACK_ERROR;
    $('error').hidden = false;
  }

  function isDocument(doc) {
    return doc !== null && typeof doc === 'object' &&
      doc.info !== null && typeof doc.info === 'object' &&
      doc.statistics !== null && typeof doc.statistics === 'object';
  }

  async function fetchStatus() {
    // Beside the page's own directory: "/api/status" for "/status/".
    const url = new URL('../api/status', window.location.href).href;
    const res = await fetch(url, { cache: 'no-store', headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error('Request failed with status code ' + res.status);
    const doc = await res.json().catch(() => null);
    if (!isDocument(doc)) throw new Error('');
    return doc;
  }

  async function load() {
    let doc;
    try {
      doc = await fetchStatus();
    } catch (e) {
      showError(e && e.message);
      return;
    } finally {
      $('loading').hidden = true;
    }
    render(doc);
  }

  load();

  if ('serviceWorker' in navigator) {
    window.addEventListener('load', () => {
      navigator.serviceWorker.register('service-worker.js', { scope: './' })
        .catch(() => { /* the page works without it */ });
    });
  }
})();
