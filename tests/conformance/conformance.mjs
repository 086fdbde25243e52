// Drives the official JavaScript client, unchanged, against a running local backend: PKCE sign-in
// through the local sign-in page, table reads and writes with the defaults and row-level security of
// the schema, realtime change events, refresh and sign-out. Any failed check makes the exit code 1.
//
// Environment: KB_BACKEND_URL, KB_BACKEND_KEY (as printed by `scripts/local-backend start`);
// optional KB_REALTIME_VSN (the realtime protocol version to ask for; without it the client's own
// default, 2.0.0 for current clients) and KB_EXPECT_VSN (fail unless the client speaks that version).

import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';

const url = process.env.KB_BACKEND_URL;
const key = process.env.KB_BACKEND_KEY;
if (!url || !key) {
    console.error('KB_BACKEND_URL and KB_BACKEND_KEY must be set');
    process.exit(2);
}
const redirectTo = 'http://127.0.0.1:53682/auth/callback';
const email = `conformance-${Date.now()}@example.test`;
const waitLimitMs = 10000;

// ---- a small step runner: later steps still run after a failure unless they need what failed ----

const results = [];
async function step(name, fn) {
    const started = Date.now();
    try {
        await fn();
        results.push({ name, ok: true });
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
        return true;
    } catch (error) {
        results.push({ name, ok: false, error });
        console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split('\n').join('\n     ')}`);
        return false;
    }
}

function expectOk(response, what) {
    assert.equal(response.error, null, `${what}: ${JSON.stringify(response.error)} (HTTP ${response.status})`);
    return response.data;
}

function withTimeout(promise, what, ms = waitLimitMs) {
    let timer;
    return Promise.race([
        promise,
        new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
        }),
    ]).finally(() => clearTimeout(timer));
}

// ---- the client under test: Node has no localStorage, so the PKCE verifier and session live in memory ----

const memory = new Map();
const storage = {
    getItem: (k) => (memory.has(k) ? memory.get(k) : null),
    setItem: (k, v) => void memory.set(k, v),
    removeItem: (k) => void memory.delete(k),
};
const supabase = createClient(url, key, {
    auth: { flowType: 'pkce', storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: process.env.KB_REALTIME_VSN ? { vsn: process.env.KB_REALTIME_VSN } : {},
});
console.log(`supabase-js realtime protocol ${supabase.realtime.vsn}`);
if (process.env.KB_EXPECT_VSN && supabase.realtime.vsn !== process.env.KB_EXPECT_VSN) {
    console.error(`expected realtime protocol ${process.env.KB_EXPECT_VSN}, the client speaks ${supabase.realtime.vsn}`);
    process.exit(1);
}

// ---- the browser's part of sign-in, over plain HTTP ----

const cookies = new Map();
function remember(response) {
    for (const line of response.headers.getSetCookie?.() ?? []) {
        const [pair] = line.split(';');
        const at = pair.indexOf('=');
        if (at > 0) cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
    }
}
function cookieHeader() {
    return [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
}
function decodeEntities(text) {
    return text.replace(/&amp;/g, '&').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>');
}
function attribute(tag, name) {
    const m = tag.match(new RegExp(`\\b${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i'));
    return m ? decodeEntities(m[2] ?? m[3] ?? m[4]) : null;
}

// Follows redirects by hand until the browser would leave for redirect_to; yields that final URL.
async function browse(startUrl, init = {}) {
    let next = new URL(startUrl);
    let request = init;
    for (let hop = 0; hop < 10; ++hop) {
        if (next.href.startsWith(redirectTo)) return { landed: next };
        const response = await fetch(next, { ...request, redirect: 'manual', headers: { ...(request.headers ?? {}), cookie: cookieHeader() } });
        remember(response);
        if (response.status >= 300 && response.status < 400) {
            const location = response.headers.get('location');
            assert.ok(location, `redirect ${response.status} from ${next.pathname} without Location`);
            next = new URL(location, next);
            request = {};
            continue;
        }
        return { page: response, at: next, body: await response.text() };
    }
    throw new Error('more than 10 redirects');
}

async function signIn() {
    const { data, error } = await supabase.auth.signInWithOAuth({
        provider: 'google',
        options: { redirectTo, skipBrowserRedirect: true },
    });
    assert.equal(error, null, `signInWithOAuth: ${error?.message}`);
    const authorize = new URL(data.url);
    assert.equal(authorize.pathname, '/auth/v1/authorize');
    assert.equal(authorize.searchParams.get('code_challenge_method'), 's256');

    const first = await browse(authorize);
    assert.ok(first.page, 'the authorize URL went straight back without showing the sign-in page');
    assert.equal(first.page.status, 200, `sign-in page answered ${first.page.status}: ${first.body.slice(0, 300)}`);
    const form = first.body.match(/<form\b[^>]*>[\s\S]*?<\/form>/i);
    assert.ok(form, 'the sign-in page has no form');
    const formTag = form[0].match(/<form\b[^>]*>/i)[0];
    const fields = new URLSearchParams();
    let hasEmail = false;
    for (const input of form[0].match(/<input\b[^>]*>/gi) ?? []) {
        const name = attribute(input, 'name');
        if (!name) continue;
        if (name === 'email') {
            fields.set('email', email);
            hasEmail = true;
        } else if (!['submit', 'button'].includes((attribute(input, 'type') ?? '').toLowerCase())) {
            fields.set(name, attribute(input, 'value') ?? '');
        }
    }
    assert.ok(hasEmail, 'the sign-in form has no email field');
    const method = (attribute(formTag, 'method') ?? 'get').toUpperCase();
    assert.equal(method, 'POST', 'the sign-in form is not posted');
    const action = new URL(attribute(formTag, 'action') ?? first.at.href, first.at);

    const done = await browse(action, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: fields.toString(),
    });
    assert.ok(done.landed, `posting the form did not lead back to redirect_to (HTTP ${done.page?.status}: ${done.body?.slice(0, 300)})`);
    const code = done.landed.searchParams.get('code');
    assert.ok(code, `no code in ${done.landed.pathname}${done.landed.search.replace(/code=[^&]*/, 'code=…')}`);

    const exchanged = await supabase.auth.exchangeCodeForSession(code);
    const session = expectOk(exchanged, 'exchangeCodeForSession').session;
    assert.ok(session?.access_token && session.refresh_token, 'no tokens in the session');
    assert.equal(session.token_type, 'bearer');
    assert.equal(session.user.email, email);
    // A code is good for one exchange only; the client needs a fresh verifier slot to even try again,
    // so this checks the server through the REST shape directly.
    const again = await fetch(`${url}/auth/v1/token?grant_type=pkce`, {
        method: 'POST',
        headers: { apikey: key, 'content-type': 'application/json', 'x-supabase-api-version': '2024-01-01' },
        body: JSON.stringify({ auth_code: code, code_verifier: 'x'.repeat(64) }),
    });
    assert.ok(again.status >= 400 && again.status < 500, `a spent code was accepted again (HTTP ${again.status})`);
    return session;
}

// ---- the run ----

let session = null;
let user = null;
const ids = {};

await step('PKCE sign-in through the local sign-in page', async () => {
    session = await signIn();
    user = session.user;
    const current = await supabase.auth.getUser();
    assert.equal(expectOk(current, 'getUser').user.id, user.id);
});

if (!session) await finish();

await step('insert returns the row with the backend defaults', async () => {
    const kb = expectOk(await supabase.from('kbs').insert({ name: 'Conformance' }).select().single(), 'insert kbs');
    assert.equal(kb.name, 'Conformance');
    assert.equal(kb.owner_id, user.id);
    assert.match(kb.id, /^[0-9a-f-]{36}$/);
    assert.ok(!Number.isNaN(Date.parse(kb.created_at)), `created_at ${kb.created_at}`);
    ids.kb = kb.id;

    const device = expectOk(
        await supabase.from('devices').insert({ name: 'conformance-host', platform: 'windows' }).select('id').single(),
        'insert devices',
    );
    assert.deepEqual(Object.keys(device), ['id']);
    ids.device = device.id;

    // Without .select() nothing comes back (return=minimal): 201 and no data.
    const research = await supabase.from('research_requests').insert({ kb_id: ids.kb, topic: 'Tides', mode: 'zero' });
    expectOk(research, 'insert research_requests');
    assert.equal(research.status, 201);
    assert.equal(research.data, null);
});

await step('insert of an array, and JSON columns keep their key order', async () => {
    const config = { 'Zebra notes': 'z', Alpha: 'a', middle: { later: 1, b: [2, { y: 1, a: 0 }] } };
    const rows = expectOk(
        await supabase
            .from('agents')
            .insert([
                { kind: 'url', name: 'a,b', config },
                { kind: 'url', name: 'c' },
                { kind: 'local', name: 'q"u', device_id: ids.device, config: { folder: '/w', agent: 'scout' } },
            ])
            .select(),
        'insert agents',
    );
    assert.equal(rows.length, 3);
    assert.equal(JSON.stringify(rows[0].config), JSON.stringify(config));
    // As in PostgREST, a key that some rows of an array lack is null in those rows (the client sends
    // the union of the keys as `columns`), while a key that no row has takes the column default.
    assert.equal(rows[1].config, null);
    assert.equal(rows[1].device_id, null);
    assert.equal(rows[1].owner_id, user.id);
    ids.agents = rows.map((r) => r.id);

    // With `Prefer: missing=default` the lacking keys take the column defaults too.
    const defaulted = expectOk(
        await supabase
            .from('agents')
            .insert([{ kind: 'url', name: 'e', config: { x: 1 } }, { kind: 'url', name: 'f' }], { defaultToNull: false })
            .select('name,config'),
        'insert with missing=default',
    );
    assert.deepEqual(defaulted, [
        { name: 'e', config: { x: 1 } },
        { name: 'f', config: {} },
    ]);
    expectOk(await supabase.from('agents').delete().in('name', ['e', 'f']), 'clean up');

    const read = expectOk(await supabase.from('agents').select('config').eq('id', ids.agents[0]).single(), 'read back');
    assert.equal(JSON.stringify(read.config), JSON.stringify(config));
});

await step('select with filters and orders', async () => {
    const mine = () => supabase.from('agents').select('name,device_id').in('id', ids.agents);
    const byName = expectOk(await mine().order('name', { ascending: false }), 'order');
    assert.deepEqual(byName.map((r) => r.name), ['q"u', 'c', 'a,b']);

    // The client quotes only values with reserved characters, so 'q"u' travels bare: in.("a,b",q"u,nothing)
    const inList = expectOk(
        await supabase.from('agents').select('name').in('name', ['a,b', 'q"u', 'nothing']).order('name'),
        'in filter',
    );
    assert.deepEqual(inList.map((r) => r.name), ['a,b', 'q"u']);

    const urlAgents = expectOk(await mine().is('device_id', null), 'is null');
    assert.equal(urlAgents.length, 2);

    const limited = expectOk(await mine().order('name', { ascending: true }).limit(2), 'limit');
    assert.deepEqual(limited.map((r) => r.name), ['a,b', 'c']);

    const nullsLast = expectOk(await mine().order('device_id', { ascending: false, nullsFirst: false }), 'nulls last');
    assert.equal(nullsLast[0].name, 'q"u');

    const research = expectOk(
        await supabase.from('research_requests').select('*').eq('owner_id', user.id).order('created_at', { ascending: false }),
        'research list',
    );
    assert.equal(research.length, 1);
    assert.equal(research[0].status, 'planning');
    assert.equal(research[0].runner, 'cloud');
    ids.research = research[0].id;

    const capabilities = expectOk(await supabase.from('platform_capabilities').select('*'), 'capabilities');
    assert.equal(capabilities.length, 21);
    const desktopDevices = capabilities.find((r) => r.platform === 'desktop' && r.capability === 'research.local');
    assert.equal(desktopDevices?.allowed, true);
});

await step('single and maybeSingle', async () => {
    const one = expectOk(await supabase.from('kbs').select('*').eq('id', ids.kb).single(), 'single');
    assert.equal(one.id, ids.kb);

    const none = await supabase.from('kbs').select('*').eq('name', 'no such knowledge base').single();
    assert.equal(none.data, null);
    assert.equal(none.status, 406);
    assert.equal(none.error?.code, 'PGRST116');

    const maybe = await supabase.from('kbs').select('*').eq('name', 'no such knowledge base').maybeSingle();
    assert.equal(maybe.error, null);
    assert.equal(maybe.data, null);

    const profile = expectOk(await supabase.from('profiles').select('id').eq('id', user.id).maybeSingle(), 'profile');
    assert.equal(profile?.id, user.id, 'no profile row for the new user');
});

await step('updates and deletes', async () => {
    const sent = expectOk(
        await supabase.from('device_commands').insert({ device_id: ids.device, kind: 'ping', payload: { b: 1, a: 2 } }).select().single(),
        'send command',
    );
    assert.equal(sent.status, 'pending');
    assert.deepEqual(Object.keys(sent.payload), ['b', 'a']);

    // The device's claim: a conditional update that wins once.
    const claim = () =>
        supabase.from('device_commands').update({ status: 'running', updated_at: new Date().toISOString() }).eq('id', sent.id).eq('status', 'pending').select('id');
    assert.equal(expectOk(await claim(), 'first claim').length, 1);
    assert.equal(expectOk(await claim(), 'second claim').length, 0);

    const finished = await supabase.from('device_commands').update({ status: 'done', result: { pong: true } }).eq('id', sent.id);
    expectOk(finished, 'finish');
    assert.equal(finished.status, 204);
    const after = expectOk(await supabase.from('device_commands').select('status,result,updated_at,created_at').eq('id', sent.id).single(), 'read');
    assert.deepEqual([after.status, after.result], ['done', { pong: true }]);
    assert.ok(Date.parse(after.updated_at) > Date.parse(after.created_at), 'updated_at did not move');

    // A decision on a request that is not awaiting approval changes nothing and is no error.
    expectOk(await supabase.from('research_requests').update({ status: 'approved' }).eq('id', ids.research).eq('status', 'awaiting_approval'), 'decide');
    const research = expectOk(await supabase.from('research_requests').select('status').eq('id', ids.research).single(), 'research');
    assert.equal(research.status, 'planning');

    const agent = expectOk(
        await supabase.from('agents').insert({ kind: 'url', name: 'Web', config: { url: 'https://example.test' } }).select('id').single(),
        'insert agent',
    );
    const removed = await supabase.from('agents').delete().eq('id', agent.id);
    expectOk(removed, 'delete agent');
    assert.equal(removed.status, 204);
    assert.equal(expectOk(await supabase.from('agents').select('id').eq('id', agent.id), 'after delete').length, 0);
    expectOk(await supabase.from('agents').delete().eq('id', agent.id), 'deleting a missing row');

    // Row-level security: a command may name only the user's own devices.
    const foreign = await supabase.from('device_commands').insert({ device_id: '00000000-0000-4000-8000-000000000000', kind: 'ping' });
    assert.equal(foreign.error?.code, '42501', `expected an RLS refusal, got ${JSON.stringify(foreign.error)} (HTTP ${foreign.status})`);
    assert.equal(foreign.status, 403);
});

await step("the worker's columns are closed to clients", async () => {
    const refused = (response, what) => {
        assert.equal(response.error?.code, '42501', `${what}: ${JSON.stringify(response.error)} (HTTP ${response.status})`);
        assert.equal(response.status, 403, what);
    };
    refused(await supabase.from('kb_nodes').insert({ kb_id: ids.kb, type: 'class', label: 'x' }), 'a node written by a client');
    refused(await supabase.from('research_requests').update({ plan: { nodes: [] } }).eq('id', ids.research), 'a plan written by a client');
    refused(await supabase.from('research_requests').update({ status: 'researching' }).eq('id', ids.research), 'a research status moved on by a client');
    const command = expectOk(await supabase.from('device_commands').insert({ device_id: ids.device, kind: 'ping' }).select('id').single(), 'send');
    refused(await supabase.from('device_commands').update({ status: 'done', result: {} }).eq('id', command.id), 'a command finished without a claim');
    expectOk(await supabase.from('device_commands').delete().eq('id', command.id), 'clean up');
});

await step('realtime change events', async () => {
    const events = [];
    let wake = () => {};
    const channel = supabase
        .channel(`conformance-${Date.now()}`)
        .on('postgres_changes', { event: '*', schema: 'public', table: 'device_commands', filter: `device_id=eq.${ids.device}` }, (change) => {
            events.push(change);
            wake();
        });
    const waitFor = (count, what) =>
        withTimeout(
            new Promise((resolve) => {
                wake = () => events.length >= count && resolve();
                wake();
            }),
            what,
        );
    try {
        await withTimeout(
            new Promise((resolve, reject) =>
                channel.subscribe((status, error) => {
                    if (status === 'SUBSCRIBED') resolve();
                    else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED')
                        reject(new Error(`subscribe: ${status} ${error?.message ?? ''}`));
                }),
            ),
            'SUBSCRIBED',
        );

        const row = expectOk(
            await supabase.from('device_commands').insert({ device_id: ids.device, kind: 'sync_agents', payload: { z: 1, a: 2 } }).select('id').single(),
            'insert',
        );
        await waitFor(1, 'the INSERT event');
        expectOk(await supabase.from('device_commands').update({ status: 'running' }).eq('id', row.id), 'update');
        await waitFor(2, 'the UPDATE event');
        expectOk(await supabase.from('device_commands').delete().eq('id', row.id), 'delete');
        await waitFor(3, 'the DELETE event');

        assert.deepEqual(events.map((e) => e.eventType), ['INSERT', 'UPDATE', 'DELETE']);
        for (const e of events.slice(0, 3)) {
            assert.equal(e.schema, 'public');
            assert.equal(e.table, 'device_commands');
        }
        assert.equal(events[0].new.id, row.id);
        assert.equal(events[0].new.status, 'pending');
        assert.deepEqual(Object.keys(events[0].new.payload), ['z', 'a']);
        assert.equal(events[1].new.status, 'running');
        assert.equal(events[2].old.id, row.id);

        // A refreshed token is pushed to the joined channel, which keeps delivering.
        expectOk(await supabase.auth.refreshSession(), 'refreshSession while subscribed');
        expectOk(await supabase.from('device_commands').insert({ device_id: ids.device, kind: 'ping' }), 'insert after refresh');
        await waitFor(4, 'an event after the token refresh');
        assert.equal(events[3].eventType, 'INSERT');

        // A change of another device's commands is not delivered on this filter.
        const other = expectOk(await supabase.from('devices').insert({ name: 'other', platform: 'windows' }).select('id').single(), 'device');
        expectOk(await supabase.from('device_commands').insert({ device_id: other.id, kind: 'ping' }), 'other insert');
        await new Promise((r) => setTimeout(r, 500));
        assert.equal(events.length, 4, 'an event for another device arrived');
    } finally {
        await supabase.removeChannel(channel);
    }
});

await step('refresh rotates the tokens and the new ones work', async () => {
    const before = (await supabase.auth.getSession()).data.session;
    const refreshed = expectOk(await supabase.auth.refreshSession(), 'refreshSession').session;
    assert.ok(refreshed.access_token);
    assert.notEqual(refreshed.refresh_token, before.refresh_token);
    assert.equal(refreshed.user.id, user.id);
    const kbs = expectOk(await supabase.from('kbs').select('id'), 'select with the new token');
    assert.deepEqual(kbs.map((r) => r.id), [ids.kb]);
    session = refreshed;
});

await step('sign-out ends the session', async () => {
    const { error } = await supabase.auth.signOut();
    assert.equal(error, null, `signOut: ${error?.message}`);
    assert.equal((await supabase.auth.getSession()).data.session, null);
    // Signed out, requests run as anon: no rows of the user, and the refresh token is dead.
    assert.deepEqual(expectOk(await supabase.from('kbs').select('id'), 'anonymous select'), []);
    const refresh = await fetch(`${url}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { apikey: key, 'content-type': 'application/json', 'x-supabase-api-version': '2024-01-01' },
        body: JSON.stringify({ refresh_token: session.refresh_token }),
    });
    assert.equal(refresh.status, 400, `refresh after sign-out answered ${refresh.status}`);
});

await finish();

async function finish() {
    const failed = results.filter((r) => !r.ok);
    console.log(`\n${results.length - failed.length} of ${results.length} conformance steps passed`);
    for (const f of failed) console.log(`  failed: ${f.name}`);
    await supabase.removeAllChannels().catch(() => {});
    process.exit(failed.length ? 1 : 0);
}
