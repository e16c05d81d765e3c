// Drives the backend with the platform's own npm clients: sign-in and refresh through the
// auth client, then a realtime channel join that waits for one "changed" broadcast.
// Reports each step as one JSON line on stdout.
'use strict';
const { createClient } = require('@supabase/supabase-js');
const WebSocket = require('ws');

function out(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

const env = process.env;
const memory = new Map();
const storage = {
  getItem: (k) => (memory.has(k) ? memory.get(k) : null),
  setItem: (k, v) => { memory.set(k, v); },
  removeItem: (k) => { memory.delete(k); },
};

(async () => {
  const client = createClient(env.VT_API, env.VT_KEY, {
    auth: { storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket, vsn: '1.0.0', heartbeatIntervalMs: 1000 },
  });
  const signIn = await client.auth.signInWithPassword({ email: env.VT_EMAIL, password: env.VT_PASSWORD });
  if (signIn.error) throw signIn.error;
  const stored = [...memory.entries()].find(([k]) => /^sb-.+-auth-token$/.test(k));
  out({ step: 'signed_in', user: signIn.data.user.id, email: signIn.data.user.email,
        storageKey: stored ? stored[0] : null, storedPlainJson: stored ? !stored[1].startsWith('base64-') : false });
  const before = signIn.data.session.refresh_token;
  const refreshed = await client.auth.refreshSession();
  if (refreshed.error) throw refreshed.error;
  out({ step: 'refreshed', rotated: refreshed.data.session.refresh_token !== before,
        sameUser: refreshed.data.user.id === signIn.data.user.id });

  const channel = client.channel('org-files:' + env.VT_ORG, { config: { broadcast: { self: false } } });
  channel.on('broadcast', { event: 'changed' }, (message) => {
    out({ step: 'changed', event: message.event, payload: message.payload });
    process.exit(0);
  });
  channel.subscribe((status) => out({ step: 'channel', status }));
  setTimeout(() => { out({ step: 'timeout' }); process.exit(3); }, 60000);
})().catch((e) => { out({ step: 'error', message: String((e && e.message) || e) }); process.exit(2); });
