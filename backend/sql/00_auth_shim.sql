-- The part of the hosted service's auth schema that the public schema relies on: the request roles,
-- auth.users and the claim helpers. Applied to the local database only; a hosted project has all of
-- this already, which is why 20_schema.sql must not depend on anything defined here beyond it.

-- Roles are cluster-wide, so a second database in the same cluster finds them already there.
do $$
begin
    if not exists (select 1 from pg_roles where rolname = 'anon') then
        create role anon nologin noinherit;
    end if;
    if not exists (select 1 from pg_roles where rolname = 'authenticated') then
        create role authenticated nologin noinherit;
    end if;
end
$$;

create schema auth;
grant usage on schema auth to anon, authenticated;

create table auth.users (
    id uuid primary key default gen_random_uuid(),
    email text unique not null,
    created_at timestamptz not null default now(),
    last_sign_in_at timestamptz,
    raw_user_meta_data jsonb not null default '{}'
);

-- The gateway puts the verified JWT claims of each request into request.jwt.claims (transaction-local).
-- Without claims (the superuser's own sessions) every helper yields null.
create function auth.jwt() returns jsonb
    language sql stable
as $$
    select nullif(current_setting('request.jwt.claims', true), '')::jsonb
$$;

create function auth.uid() returns uuid
    language sql stable
as $$
    select (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub')::uuid
$$;

create function auth.role() returns text
    language sql stable
as $$
    select nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role'
$$;

grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated;
