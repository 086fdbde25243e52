-- The local gateway's own sign-in state: sessions, rotating refresh tokens and PKCE flows. Applied to
-- the local database only (a hosted project keeps its own). Tokens and codes are stored as SHA-256
-- digests, so a copy of the database does not hand out live sessions.

create table auth.sessions (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    created_at timestamptz not null default now(),
    refreshed_at timestamptz
);
create index sessions_user on auth.sessions (user_id);

create table auth.refresh_tokens (
    id bigserial primary key,
    token_hash text not null unique,
    session_id uuid not null references auth.sessions (id) on delete cascade,
    parent_hash text,
    revoked boolean not null default false,
    revoked_at timestamptz,
    created_at timestamptz not null default now()
);
create index refresh_tokens_session on auth.refresh_tokens (session_id);

-- One row per authorize request: created with the PKCE challenge, given a user and a single-use code
-- by the sign-in page, deleted by the code exchange.
create table auth.flow_state (
    id uuid primary key default gen_random_uuid(),
    code_challenge text not null,
    code_challenge_method text not null check (code_challenge_method in ('s256', 'plain')),
    redirect_to text not null,
    user_id uuid references auth.users (id) on delete cascade,
    auth_code_hash text unique,
    auth_code_issued_at timestamptz,
    created_at timestamptz not null default now()
);
create index flow_state_created on auth.flow_state (created_at);

revoke all on auth.sessions, auth.refresh_tokens, auth.flow_state from public, anon, authenticated;
