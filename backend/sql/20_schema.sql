-- Public schema of the knowledge-base service: tables, defaults, row-level security, grants, the
-- capability seed and a profile row per user. It relies only on what a hosted project provides
-- (roles anon/authenticated, auth.users, auth.uid()), so the same file applies there unchanged.
--
-- JSON documents (sections, config, payload, result, plan, progress) are `json`, not `jsonb`: json keeps
-- the text as written, so an object's keys come back in the order the writer put them (a node's
-- sections are shown in that order); jsonb would sort them by length and name.

-- Keeps updated_at current on every change, whatever the writer sent.
create function public.kb_set_updated_at() returns trigger
    language plpgsql
    set search_path = ''
as $$
begin
    new.updated_at := now();
    return new;
end
$$;

-- Owner columns default to the signed-in user; the policies below refuse any other value.

create table public.profiles (
    id uuid primary key default auth.uid() references auth.users (id) on delete cascade,
    desktop_installed_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table public.kbs (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    name text not null,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index kbs_owner_created on public.kbs (owner_id, created_at desc);

create table public.kb_nodes (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    kb_id uuid not null references public.kbs (id) on delete cascade,
    parent_id uuid,
    type text not null,
    label text not null,
    scope text,
    status text default 'approved',
    sections json default '{}',
    ord integer not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    -- Target of the same-tree references below.
    unique (kb_id, id),
    -- A parent lies in the same knowledge base; removing it removes its subtree.
    foreign key (kb_id, parent_id) references public.kb_nodes (kb_id, id) on delete cascade
);
create index kb_nodes_kb_parent on public.kb_nodes (kb_id, parent_id);
create index kb_nodes_owner on public.kb_nodes (owner_id);

create table public.devices (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    name text not null,
    platform text not null,
    last_seen timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index devices_owner_created on public.devices (owner_id, created_at desc);

create table public.agents (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    kind text not null,
    name text not null,
    -- A re-registered device gets a new row; its agents are kept, not deleted with the old one.
    device_id uuid references public.devices (id) on delete set null,
    config json default '{}',
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index agents_owner_created on public.agents (owner_id, created_at desc);
create index agents_device on public.agents (device_id);

create table public.device_commands (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    device_id uuid not null references public.devices (id) on delete cascade,
    kind text not null,
    -- pending -> running (the device's claim) -> done | failed (its finish).
    status text not null default 'pending' check (status in ('pending', 'running', 'done', 'failed')),
    payload json default '{}',
    result json,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index device_commands_device_status_created on public.device_commands (device_id, status, created_at desc);
create index device_commands_owner on public.device_commands (owner_id);

create table public.research_requests (
    id uuid primary key default gen_random_uuid(),
    owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    kb_id uuid not null references public.kbs (id) on delete cascade,
    topic text not null,
    mode text not null default 'zero' check (mode in ('zero', 'existing')),
    -- A node of the same knowledge base; the request outlives the node.
    anchor_node uuid,
    status text not null default 'planning',
    plan json,
    reason text,
    runner text not null default 'cloud' check (runner in ('cloud', 'device')),
    device_id uuid references public.devices (id) on delete set null,
    agent_id uuid references public.agents (id) on delete set null,
    progress json,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    foreign key (kb_id, anchor_node) references public.kb_nodes (kb_id, id) on delete set null (anchor_node)
);
create index research_requests_owner_created on public.research_requests (owner_id, created_at desc);
create index research_requests_kb_anchor on public.research_requests (kb_id, anchor_node);
create index research_requests_device on public.research_requests (device_id) where device_id is not null;
create index research_requests_agent on public.research_requests (agent_id) where agent_id is not null;

-- Switches per client platform and capability; written by the operator only.
create table public.platform_capabilities (
    id uuid primary key default gen_random_uuid(),
    platform text not null,
    capability text not null,
    allowed boolean not null default false,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    unique (platform, capability)
);

do $$
declare
    t text;
begin
    foreach t in array array['profiles', 'kbs', 'kb_nodes', 'devices', 'agents', 'device_commands',
                             'research_requests', 'platform_capabilities']
    loop
        execute format('create trigger set_updated_at before update on public.%I '
                       'for each row execute function public.kb_set_updated_at()', t);
        execute format('alter table public.%I enable row level security', t);
    end loop;
end
$$;

-- Row-level security. Every table is limited to its owner; rows that refer to devices, agents,
-- knowledge bases or nodes may name only the user's own (foreign keys alone would accept anyone's).

create policy profiles_select on public.profiles for select to authenticated
    using (id = (select auth.uid()));
create policy profiles_update on public.profiles for update to authenticated
    using (id = (select auth.uid()))
    with check (id = (select auth.uid()));

create policy kbs_owner on public.kbs for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (owner_id = (select auth.uid()));

create policy kb_nodes_owner on public.kb_nodes for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (
        owner_id = (select auth.uid())
        and exists (select 1 from public.kbs k where k.id = kb_id and k.owner_id = (select auth.uid())));

create policy devices_owner on public.devices for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (owner_id = (select auth.uid()));

create policy agents_owner on public.agents for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (
        owner_id = (select auth.uid())
        and (device_id is null
             or exists (select 1 from public.devices d where d.id = device_id and d.owner_id = (select auth.uid()))));

create policy device_commands_owner on public.device_commands for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (
        owner_id = (select auth.uid())
        and exists (select 1 from public.devices d where d.id = device_id and d.owner_id = (select auth.uid())));

-- The anchor node needs no check here: its foreign key ties it to kb_id, which must be the user's.
create policy research_requests_owner on public.research_requests for all to authenticated
    using (owner_id = (select auth.uid()))
    with check (
        owner_id = (select auth.uid())
        and exists (select 1 from public.kbs k where k.id = kb_id and k.owner_id = (select auth.uid()))
        and (device_id is null
             or exists (select 1 from public.devices d where d.id = device_id and d.owner_id = (select auth.uid())))
        and (agent_id is null
             or exists (select 1 from public.agents a where a.id = agent_id and a.owner_id = (select auth.uid()))));

create policy platform_capabilities_read on public.platform_capabilities for select to anon, authenticated
    using (true);

-- Privileges name what a role may try; the policies above decide which rows.
grant usage on schema public to anon, authenticated;
grant select, insert, update, delete
    on public.kbs, public.kb_nodes, public.devices, public.agents, public.device_commands, public.research_requests
    to anon, authenticated;
grant select, update on public.profiles to anon, authenticated;
grant select on public.platform_capabilities to anon, authenticated;

-- A profile row for every user, made when the auth service creates the user.
create function public.kb_create_profile() returns trigger
    language plpgsql
    security definer
    set search_path = ''
as $$
begin
    insert into public.profiles (id) values (new.id) on conflict (id) do nothing;
    return new;
end
$$;
revoke execute on function public.kb_create_profile() from public;

create trigger kb_create_profile after insert on auth.users
    for each row execute function public.kb_create_profile();

-- Users that existed before this schema (a hosted project) get theirs now.
insert into public.profiles (id) select id from auth.users on conflict (id) do nothing;

-- The default switches; the client carries the same table built in for when this one cannot be read.
insert into public.platform_capabilities (platform, capability, allowed) values
    ('web', 'kb.read', true), ('mobile', 'kb.read', true), ('desktop', 'kb.read', true),
    ('web', 'kb.create', true), ('mobile', 'kb.create', true), ('desktop', 'kb.create', true),
    ('web', 'research.backend', true), ('mobile', 'research.backend', true), ('desktop', 'research.backend', true),
    ('web', 'research.local', false), ('mobile', 'research.local', true), ('desktop', 'research.local', true),
    ('web', 'agents.manage', false), ('mobile', 'agents.manage', true), ('desktop', 'agents.manage', true),
    ('web', 'agents.url', false), ('mobile', 'agents.url', true), ('desktop', 'agents.url', true),
    ('web', 'admin.panel', true), ('mobile', 'admin.panel', false), ('desktop', 'admin.panel', false);

-- On a hosted project, changes reach clients through the realtime publication; the local backend
-- has none and uses the outbox of 30_realtime.sql instead.
do $$
begin
    if exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
        alter publication supabase_realtime add table
            public.kbs, public.kb_nodes, public.devices, public.agents, public.device_commands,
            public.research_requests, public.profiles, public.platform_capabilities;
    end if;
end
$$;
