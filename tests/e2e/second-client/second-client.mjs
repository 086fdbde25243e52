// A second client of the same user, as a phone or another tool would be: the official JavaScript client,
// unchanged, signed in through the local sign-in page like any browser sign-in. It reads one request
// per line on standard input and answers each with one line of JSON on standard output:
//   {"op": "signIn", "email": "…"}                        → {"ok": true, "userId": "…"}
//   {"op": "insert", "table": "…", "row": {…}}            → {"ok": true, "row": {…}}
//   {"op": "select", "table": "…", "eq": {"column": v}}   → {"ok": true, "rows": [{…}]}
//   {"op": "update", "table": "…", "eq": {…}, "values": {…}} → {"ok": true, "rows": [{…}]}
// A failure answers {"ok": false, "error": "…"}. Its tokens stay in memory; nothing it prints holds one.
//
// Environment: KB_BACKEND_URL, KB_BACKEND_KEY.

import { createClient } from '@supabase/supabase-js';
import readline from 'node:readline';

const url = process.env.KB_BACKEND_URL;
const key = process.env.KB_BACKEND_KEY;
if (!url || !key) {
    console.error('KB_BACKEND_URL and KB_BACKEND_KEY must be set');
    process.exit(2);
}
// The local sign-in page sends the browser here with the code; the client takes it from the address
// and nobody needs to listen there.
const redirectTo = 'http://127.0.0.1:53682/auth/callback';

const memory = new Map();
const storage = {
    getItem: (k) => (memory.has(k) ? memory.get(k) : null),
    setItem: (k, v) => void memory.set(k, v),
    removeItem: (k) => void memory.delete(k),
};
const supabase = createClient(url, key, {
    auth: { flowType: 'pkce', storage, persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
});

// ---- the browser's part of sign-in, over plain HTTP, with the page's cookies ----

const cookies = new Map();
function remember(response) {
    for (const line of response.headers.getSetCookie?.() ?? []) {
        const [pair] = line.split(';');
        const at = pair.indexOf('=');
        if (at > 0) cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
    }
}
const cookieHeader = () => [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
const decodeEntities = (text) =>
    text.replace(/&amp;/g, '&').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>');
function attribute(tag, name) {
    const m = tag.match(new RegExp(`\\b${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i'));
    return m ? decodeEntities(m[2] ?? m[3] ?? m[4]) : null;
}

async function browse(startUrl, init = {}) {
    let next = new URL(startUrl);
    let request = init;
    for (let hop = 0; hop < 10; ++hop) {
        if (next.href.startsWith(redirectTo)) return { landed: next };
        const response = await fetch(next, { ...request, redirect: 'manual', headers: { ...(request.headers ?? {}), cookie: cookieHeader() } });
        remember(response);
        if (response.status >= 300 && response.status < 400) {
            next = new URL(response.headers.get('location'), next);
            request = {};
            continue;
        }
        return { page: response, at: next, body: await response.text() };
    }
    throw new Error('more than 10 redirects');
}

async function signIn(email) {
    const { data, error } = await supabase.auth.signInWithOAuth({
        provider: 'google',
        options: { redirectTo, skipBrowserRedirect: true },
    });
    if (error) throw new Error(`signInWithOAuth: ${error.message}`);
    const first = await browse(data.url);
    if (!first.page || first.page.status !== 200) throw new Error(`no sign-in page (HTTP ${first.page?.status})`);
    const form = first.body.match(/<form\b[^>]*>[\s\S]*?<\/form>/i);
    if (!form) throw new Error('the sign-in page has no form');
    const formTag = form[0].match(/<form\b[^>]*>/i)[0];
    const fields = new URLSearchParams();
    for (const input of form[0].match(/<input\b[^>]*>/gi) ?? []) {
        const name = attribute(input, 'name');
        if (!name) continue;
        if (name === 'email') fields.set('email', email);
        else if (!['submit', 'button'].includes((attribute(input, 'type') ?? '').toLowerCase()))
            fields.set(name, attribute(input, 'value') ?? '');
    }
    const action = new URL(attribute(formTag, 'action') ?? first.at.href, first.at);
    const done = await browse(action, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: fields.toString(),
    });
    const code = done.landed?.searchParams.get('code');
    if (!code) throw new Error(`posting the sign-in form did not come back with a code (HTTP ${done.page?.status})`);
    const exchanged = await supabase.auth.exchangeCodeForSession(code);
    if (exchanged.error) throw new Error(`exchangeCodeForSession: ${exchanged.error.message}`);
    return exchanged.data.session.user.id;
}

function filtered(query, eq) {
    for (const [column, value] of Object.entries(eq ?? {})) query = query.eq(column, value);
    return query;
}

function answer(response) {
    if (response.error) return { ok: false, error: `${response.error.message ?? JSON.stringify(response.error)} (HTTP ${response.status})` };
    return null;
}

async function handle(request) {
    switch (request.op) {
    case 'signIn':
        return { ok: true, userId: await signIn(request.email) };
    case 'insert': {
        const response = await supabase.from(request.table).insert(request.row).select().single();
        return answer(response) ?? { ok: true, row: response.data };
    }
    case 'select': {
        const response = await filtered(supabase.from(request.table).select(), request.eq);
        return answer(response) ?? { ok: true, rows: response.data };
    }
    case 'update': {
        const response = await filtered(supabase.from(request.table).update(request.values), request.eq).select();
        return answer(response) ?? { ok: true, rows: response.data };
    }
    default:
        return { ok: false, error: `unknown op ${request.op}` };
    }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
    if (!line.trim()) continue;
    let reply;
    try {
        reply = await handle(JSON.parse(line));
    } catch (error) {
        reply = { ok: false, error: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
}
await supabase.auth.signOut({ scope: 'local' }).catch(() => {});
process.exit(0);
