// The development backend's web application: sign-in, and the "/org-files" pages that tell
// the desktop app (through its script bridge) which folder is shown.
(function () {
  'use strict';
  const cfg = window.VANTREL_CONFIG;
  // The session sits in localStorage under "sb-<host>-auth-token", as plain JSON.
  const client = window.supabase.createClient(cfg.apiBaseUrl, cfg.publishableKey, {
    auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
  });
  const app = document.getElementById('app');
  const statusLine = document.getElementById('status');

  let deviceId = localStorage.getItem('vantrel-web-device-id');
  if (!deviceId) {
    deviceId = crypto.randomUUID();
    localStorage.setItem('vantrel-web-device-id', deviceId);
  }

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    const { dataset, ...rest } = props || {};
    Object.assign(node, rest);
    Object.assign(node.dataset, dataset || {});
    for (const c of children) node.append(c);
    return node;
  }
  function showStatus(text) { statusLine.textContent = text || ''; }

  // Messages for the desktop app; a plain browser has no handler and they go nowhere.
  function bridge(message) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.vantrelDesktop) handlers.vantrelDesktop.postMessage(message);
  }

  async function session() {
    const { data } = await client.auth.getSession();
    return data.session;
  }

  async function sync(action, organizationId, params) {
    const s = await session();
    if (!s) throw new Error('Signed out');
    const body = Object.assign({}, params || {}, { action: action, organization_id: organizationId });
    const reply = await fetch(cfg.apiBaseUrl + 'functions/v1/org-files-sync-v1', {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        apikey: cfg.publishableKey,
        Authorization: 'Bearer ' + s.access_token,
        'x-device-id': deviceId,
        'x-app-version': '',
      },
      body: JSON.stringify(body),
    });
    const json = await reply.json().catch(() => ({}));
    if (reply.status !== 200) {
      const err = new Error(json.error || ('http_' + reply.status));
      err.status = reply.status;
      throw err;
    }
    return json;
  }

  async function organizations() {
    const { data, error } = await client.from('user_roles').select('organization_id,organizations(name)');
    if (error) throw new Error(error.message);
    const seen = new Map();
    for (const row of data || []) {
      if (typeof row.organization_id !== 'string' || seen.has(row.organization_id)) continue;
      const name = row.organizations && typeof row.organizations.name === 'string' ? row.organizations.name : row.organization_id;
      seen.set(row.organization_id, name);
    }
    return [...seen.entries()].map(([id, name]) => ({ id, name })).sort((a, b) => a.name.localeCompare(b.name));
  }

  async function listAll(organizationId, parentId) {
    const items = [];
    let after;
    for (;;) {
      const params = { parent_id: parentId, limit: 500 };
      if (after) params.after = after;
      const page = await sync('list_folder', organizationId, params);
      items.push(...(page.items || []));
      if (!page.next) return items;
      after = page.next;
    }
  }

  function signInPage() {
    const email = el('input', { type: 'email', id: 'email', placeholder: 'Email', autocomplete: 'username', required: true });
    const password = el('input', { type: 'password', id: 'password', placeholder: 'Password', autocomplete: 'current-password', required: true });
    const form = el('form', { id: 'sign-in' }, el('h1', { textContent: 'Sign in' }), email, password,
      el('button', { type: 'submit', id: 'sign-in-button', textContent: 'Sign in' }));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      showStatus('');
      const { error } = await client.auth.signInWithPassword({ email: email.value, password: password.value });
      if (error) { showStatus(error.message); return; }
      location.assign('/org-files');
    });
    app.replaceChildren(form);
  }

  async function homePage(s) {
    const out = el('button', { id: 'sign-out', textContent: 'Sign out' });
    out.addEventListener('click', async () => { await client.auth.signOut(); location.assign('/'); });
    app.replaceChildren(el('h1', { textContent: 'Welcome' }),
      el('p', {}, el('a', { href: '/org-files', id: 'files-link', textContent: 'Open Files' })), out);
  }

  async function filesPage(folderId) {
    const orgs = await organizations();
    if (orgs.length === 0) { app.replaceChildren(el('p', { textContent: 'No organizations.' })); return; }
    let org = orgs.find((o) => o.id === new URLSearchParams(location.search).get('org')) || orgs[0];
    let folder = null;
    if (folderId) {
      // Item ids are unique across organizations: the one that knows the folder owns it.
      org = null;
      for (const o of orgs) {
        try {
          const r = await sync('get_item', o.id, { item_id: folderId });
          if (r.item && r.item.status === 'live' && r.item.kind === 'folder') { org = o; folder = r.item; break; }
        } catch (e) { /* not this organization */ }
      }
      if (!org) { app.replaceChildren(el('p', { textContent: 'This folder no longer exists.' })); return; }
    }
    bridge({ v: 1, organizationId: org.id, type: 'filesLocation', folderId: folder ? folder.id : null });

    const picker = el('select', { id: 'organization' });
    for (const o of orgs) picker.append(el('option', { value: o.id, textContent: o.name, selected: o.id === org.id }));
    picker.addEventListener('change', () => location.assign('/org-files?org=' + encodeURIComponent(picker.value)));

    const list = el('ul', { className: 'items', id: 'items' });
    for (const item of await listAll(org.id, folder ? folder.id : null)) {
      const name = item.kind === 'folder'
        ? el('a', { className: 'name', href: '/org-files/' + encodeURIComponent(item.id), textContent: item.name + '/' })
        : el('span', { className: 'name', textContent: item.name });
      const reveal = el('button', { className: 'reveal', textContent: 'Show in Finder' });
      reveal.addEventListener('click', () => bridge({ v: 1, organizationId: org.id, type: 'showInFinder', itemId: item.id }));
      const row = el('li', { dataset: { id: item.id } }, name);
      if (item.kind !== 'folder') {
        row.append(el('span', { className: 'tier', textContent: item.tier }));
        const download = el('button', { className: 'download', textContent: 'Download' });
        download.addEventListener('click', async () => {
          try {
            const r = await sync('download_url', org.id, { item_id: item.id });
            location.assign(r.url);
          } catch (e) { showStatus(e.message === 'frozen' ? 'This file is in the archive.' : 'Download failed (' + e.message + ').'); }
        });
        row.append(download);
      }
      row.append(reveal);
      list.append(row);
    }
    const up = folder ? el('a', { href: folder.parent_id ? '/org-files/' + encodeURIComponent(folder.parent_id) : '/org-files?org=' + encodeURIComponent(org.id), textContent: '↑ Up' }) : '';
    app.replaceChildren(el('h1', { textContent: folder ? folder.name : org.name }), picker, ' ', up, list);
  }

  async function route() {
    const s = await session();
    document.getElementById('who').textContent = s && s.user ? s.user.email : '';
    const path = location.pathname;
    try {
      if (!s) {
        if (path !== '/') { location.replace('/'); return; }
        signInPage();
      } else if (path === '/org-files' || path === '/org-files/') {
        await filesPage(null);
      } else if (path.startsWith('/org-files/')) {
        await filesPage(decodeURIComponent(path.slice('/org-files/'.length)));
      } else {
        await homePage(s);
      }
    } catch (e) {
      showStatus('Something went wrong: ' + e.message);
    }
    document.body.dataset.ready = 'true';
  }

  route();
})();
