// Drives the backend with the platform's own npm clients through one scenario (argv[2]):
// sign-out and its scopes, refusal codes, the REST read surface, realtime joins with tokens.
// Reports what the clients saw as one JSON line per step on stdout; the test judges it.
'use strict';
const { createClient } = require('@supabase/supabase-js');
const WebSocket = require('ws');

const env = process.env;
function out(o) { process.stdout.write(JSON.stringify(o) + '\n'); }

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => { m.set(k, v); }, removeItem: (k) => { m.delete(k); } };
}

function client(options = {}) {
  return createClient(env.VT_API, env.VT_KEY, Object.assign({
    auth: { storage: memoryStorage(), persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket, vsn: '1.0.0' },
  }, options));
}

async function signedIn(email = env.VT_EMAIL) {
  const c = client();
  const { data, error } = await c.auth.signInWithPassword({ email, password: env.VT_PASSWORD });
  if (error) throw error;
  return { c, session: data.session };
}

function err(e) {
  return e ? { name: e.name, code: e.code === undefined ? null : e.code, status: e.status === undefined ? null : e.status, message: e.message } : null;
}

// What a holder of only this access token gets from each authenticated surface.
async function surfaces(accessToken) {
  const holder = client({ accessToken: async () => accessToken });
  const user = await client().auth.getUser(accessToken);
  const rest = await holder.from('user_roles').select('organization_id');
  const fn = await holder.functions.invoke('org-files-sync-v1', { body: { action: 'whoami', organization_id: env.VT_ORG } });
  return { user: err(user.error), rest: { status: rest.status, error: rest.error },
           functions: fn.error ? (fn.error.context ? fn.error.context.status : -1) : 200 };
}

function nextLine() {
  return new Promise((resolve) => process.stdin.once('data', resolve));
}

const scenarios = {
  async signout() {
    const { c, session: first } = await signedIn();
    const rotated = await c.auth.refreshSession();
    if (rotated.error) throw rotated.error;
    const current = rotated.data.session;
    out({ step: 'before', ...(await surfaces(current.access_token)) });
    const so = await c.auth.signOut();
    out({ step: 'signed_out', error: err(so.error) });
    // The token spent a moment ago is still inside the reuse window: it must buy nothing.
    const spent = await client().auth.refreshSession({ refresh_token: first.refresh_token });
    const latest = await client().auth.refreshSession({ refresh_token: current.refresh_token });
    out({ step: 'refresh_after', spent: err(spent.error), spentSession: !!(spent.data && spent.data.session),
          current: err(latest.error) });
    out({ step: 'after', ...(await surfaces(current.access_token)) });
  },

  async scopes() {
    const s = {};
    for (const n of ['a', 'b', 'c', 'd']) s[n] = await signedIn();
    s.viewer = await signedIn('viewer@vantrel.test');
    const alive = async () => {
      const r = {};
      for (const [n, v] of Object.entries(s)) r[n] = !(await client().auth.getUser(v.session.access_token)).error;
      return r;
    };
    out({ step: 'local', error: err((await s.b.c.auth.signOut({ scope: 'local' })).error), alive: await alive() });
    out({ step: 'others', error: err((await s.c.c.auth.signOut({ scope: 'others' })).error), alive: await alive() });
    s.e = await signedIn();
    out({ step: 'global', error: err((await s.c.c.auth.signOut()).error), alive: await alive() });
    const refreshA = await client().auth.refreshSession({ refresh_token: s.a.session.refresh_token });
    out({ step: 'ended_refresh', error: err(refreshA.error) });
  },

  async codes() {
    const bad = await client().auth.signInWithPassword({ email: env.VT_EMAIL, password: 'not the password' });
    out({ step: 'wrong_password', error: err(bad.error) });
    const unknown = await client().auth.refreshSession({ refresh_token: 'no-such-refresh-token' });
    out({ step: 'unknown_refresh', error: err(unknown.error) });
    const { c, session } = await signedIn();
    const rotated = await c.auth.refreshSession();
    if (rotated.error) throw rotated.error;
    out({ step: 'advance_clock', seconds: 11 });
    await nextLine();
    const reused = await client().auth.refreshSession({ refresh_token: session.refresh_token });
    out({ step: 'reused', error: err(reused.error) });
  },

  async rest() {
    const { c } = await signedIn();
    const q = async (name, query) => {
      const r = await query;
      out({ step: 'rest', name, status: r.status, data: r.data, count: r.count, error: r.error });
    };
    const roles = () => c.from('user_roles');
    await q('order', roles().select('organization_id,organizations(name)').order('organizations(name)', { ascending: false }));
    await q('limit', roles().select('role').order('role').limit(1));
    await q('range', roles().select('role').order('role').range(1, 1));
    await q('count', roles().select('role', { count: 'exact' }).order('role').range(0, 0));
    await q('head', roles().select('*', { count: 'exact', head: true }));
    await q('single', roles().select('role').eq('role', 'owner').single());
    await q('single_of_two', roles().select('role').single());
    await q('unbalanced', roles().select('organization_id,organizations(name'));
    const forged = client({ accessToken: async () => env.VT_FORGED });
    await q('forged', forged.from('user_roles').select('organization_id'));
    await q('forged_rpc', forged.rpc('get_file_storage_summary_v2', { p_organization_id: env.VT_ORG }));
  },

  async realtime() {
    const { session } = await signedIn();
    const tokens = [['other_project', env.VT_FORGED], ['expired', env.VT_EXPIRED], ['session', session.access_token],
                    ['key', null]];
    for (const [name, token] of tokens) {
      const c = client();
      if (token) await c.realtime.setAuth(token);
      const seen = await new Promise((resolve) => {
        c.channel('org-files:' + env.VT_ORG).subscribe((status, e) => resolve({ status, message: e ? e.message : null }));
      });
      out({ step: 'join', name, ...seen });
      await c.removeAllChannels();
      c.realtime.disconnect();
    }
  },
};

(async () => {
  await scenarios[process.argv[2]]();
  out({ step: 'done' });
  process.exit(0);
})().catch((e) => { out({ step: 'error', message: String((e && e.message) || e) }); process.exit(2); });
setTimeout(() => { out({ step: 'timeout' }); process.exit(3); }, 90000).unref();
