-- The research worker: the backend's own role that picks up research requests, reports progress, proposes
-- the plan and, once the user approved it, writes the plan's nodes into the knowledge base. This file gives
-- it exactly that and nothing more:
--   * read the requests and what they name (knowledge base, anchor node, desktop, agent);
--   * move a request between the worker's own statuses and write its plan, progress and reason; it can
--     neither approve nor reject a plan (the user's decision) nor touch a request that is not active;
--   * add nodes to a knowledge base that has research under way, owned by that knowledge base's owner;
--     it never changes or removes a node;
--   * send `agent_task` commands to a desktop of the request's owner that runs one of its requests, and
--     read back only the commands it is waiting for;
--   * keep its claims and half-done work in kb_worker.research_jobs.
-- A hosted project applies this file as it is; the operator then lets the role log in
-- (alter role kb_research_worker login password '…') and gives the worker that password. The local
-- backend's start script does the same with a password generated per state folder.

-- Roles are cluster-wide, so a second database in the same cluster finds it already there.
do $$
begin
    if not exists (select 1 from pg_roles where rolname = 'kb_research_worker') then
        create role kb_research_worker nologin noinherit;
    end if;
end
$$;

-- Should the worker and a user's change still wait on each other, PostgreSQL ends the transaction that
-- notices first: with a shorter wait the worker notices first, gives way, and tries its step again, so the
-- user's change goes through. Setting it needs a superuser; where the applying role is not one (a hosted
-- project), the default stays and the worker still retries whatever is cancelled.
do $$
begin
    alter role kb_research_worker set deadlock_timeout = '100ms';
exception when insufficient_privilege then
    raise notice 'deadlock_timeout of kb_research_worker left at its default';
end
$$;

create schema kb_worker;
revoke all on schema kb_worker from public;
grant usage on schema kb_worker to kb_research_worker;
grant usage on schema public to kb_research_worker;

-- One row per request a worker has taken on. A worker owns the request while lease_until lies ahead and
-- renews it as it goes; a claim succeeds only on a row whose lease ran out (or that is its own), so two
-- workers never work on one request, and a worker that died is replaced once its lease has passed.
create table kb_worker.research_jobs (
    request_id uuid primary key references public.research_requests (id) on delete cascade,
    worker uuid not null,
    lease_until timestamptz not null,
    -- The agent task the request waits for (runner "device") and when the desktop was first seen running it.
    command_id uuid,
    command_started_at timestamptz,
    -- Sections researched so far, by plan key; written into the knowledge base as a whole at the end, so
    -- a request that fails or is removed half-way leaves no partial tree behind.
    staged json not null default '{}'
);
create index research_jobs_lease on kb_worker.research_jobs (lease_until);
create index research_jobs_command on kb_worker.research_jobs (command_id) where command_id is not null;
grant select, insert, update, delete on kb_worker.research_jobs to kb_research_worker;

-- The requests a worker may still have to do something about.
create index research_requests_active on public.research_requests (id)
    where status in ('planning', 'approved', 'researching');

-- Notifications on channel kb_research_worker: "<request id> <new status>" when a request is created or
-- its status changes, "<request id> command" when an agent task that a request waits for changes status.
create function kb_worker.notify_request() returns trigger
    language plpgsql
    security definer
    set search_path = ''
as $$
begin
    perform pg_notify('kb_research_worker', new.id::text || ' ' || new.status);
    return null;
end
$$;
revoke execute on function kb_worker.notify_request() from public;

create trigger kb_worker_request_created after insert on public.research_requests
    for each row execute function kb_worker.notify_request();
create trigger kb_worker_request_status after update of status on public.research_requests
    for each row when (old.status is distinct from new.status) execute function kb_worker.notify_request();

create function kb_worker.notify_command() returns trigger
    language plpgsql
    security definer
    set search_path = ''
as $$
declare
    request uuid;
begin
    select j.request_id into request from kb_worker.research_jobs j where j.command_id = new.id;
    if request is not null then
        perform pg_notify('kb_research_worker', request::text || ' command');
    end if;
    return null;
end
$$;
revoke execute on function kb_worker.notify_command() from public;

create trigger kb_worker_command_status after update of status on public.device_commands
    for each row when (new.kind = 'agent_task' and old.status is distinct from new.status)
    execute function kb_worker.notify_command();

-- Column rights: what the worker reads and writes, by name.
grant select on public.research_requests to kb_research_worker;
grant update (status, plan, reason, progress) on public.research_requests to kb_research_worker;
grant select (id, owner_id, name) on public.kbs to kb_research_worker;
grant select (id, kb_id, parent_id, type, label, ord) on public.kb_nodes to kb_research_worker;
grant insert (id, owner_id, kb_id, parent_id, type, label, scope, status, sections, ord)
    on public.kb_nodes to kb_research_worker;
grant select (id, owner_id, name, last_seen) on public.devices to kb_research_worker;
grant select (id, owner_id, kind, name, device_id) on public.agents to kb_research_worker;
grant select (id, device_id, kind, status, result, updated_at) on public.device_commands to kb_research_worker;
grant insert (id, owner_id, device_id, kind, payload) on public.device_commands to kb_research_worker;

-- Row rules for the worker role (row-level security is on for every public table).
create policy research_requests_worker_read on public.research_requests for select to kb_research_worker
    using (true);
create policy research_requests_worker_update on public.research_requests for update to kb_research_worker
    using (status in ('planning', 'approved', 'researching'))
    with check (status in ('planning', 'awaiting_approval', 'researching', 'done', 'failed'));

create policy kbs_worker_read on public.kbs for select to kb_research_worker using (true);

create policy kb_nodes_worker_read on public.kb_nodes for select to kb_research_worker using (true);
create policy kb_nodes_worker_insert on public.kb_nodes for insert to kb_research_worker
    with check (exists (select 1 from public.research_requests r
                         where r.kb_id = kb_nodes.kb_id and r.owner_id = kb_nodes.owner_id
                           and r.status = 'researching'));

create policy devices_worker_read on public.devices for select to kb_research_worker using (true);
create policy agents_worker_read on public.agents for select to kb_research_worker using (true);

create policy device_commands_worker_read on public.device_commands for select to kb_research_worker
    using (id in (select j.command_id from kb_worker.research_jobs j where j.command_id is not null));
create policy device_commands_worker_insert on public.device_commands for insert to kb_research_worker
    with check (kind = 'agent_task'
                and exists (select 1 from public.research_requests r
                             where r.device_id = device_commands.device_id
                               and r.owner_id = device_commands.owner_id
                               and r.runner = 'device'
                               and r.status in ('planning', 'researching')));
