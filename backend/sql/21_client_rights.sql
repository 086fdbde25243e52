-- What the clients (roles anon and authenticated) may write. The research worker owns a request's
-- progress (its later statuses, plan, progress, reason) and the knowledge-base nodes; the device owns a
-- command's status and result, which change only through its claim (pending -> running) and its finish
-- (running -> done | failed). Clients keep every other write they had: the worker's own role is granted
-- the complement in a file of its own.
--
-- Column privileges say which columns a client may name at all; the trigger below says which status
-- changes it may make. Both apply to the two client roles only, so the worker's role and the operator
-- are not held to them.

-- Knowledge-base nodes are written by the worker alone.
revoke insert, update, delete on public.kb_nodes from anon, authenticated;

-- A request is created with its topic, place and runner; afterwards a client only decides on the plan.
revoke insert, update on public.research_requests from anon, authenticated;
grant insert (id, owner_id, kb_id, topic, mode, anchor_node, runner, device_id, agent_id)
    on public.research_requests to anon, authenticated;
grant update (status, updated_at) on public.research_requests to anon, authenticated;

-- A command is sent with its device, kind and payload; afterwards only its status and result move.
-- (Columns that a later file adds for the device's claim, such as a lease, are granted there.)
revoke insert, update on public.device_commands from anon, authenticated;
grant insert (id, owner_id, device_id, kind, payload) on public.device_commands to anon, authenticated;
grant update (status, result, updated_at) on public.device_commands to anon, authenticated;

-- The status changes a client may make; everything else is the worker's.
create function public.kb_check_client_status_change() returns trigger
    language plpgsql
    set search_path = ''
as $$
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if tg_table_name = 'research_requests' then
        if new.status is distinct from old.status
           and not (old.status = 'awaiting_approval' and new.status in ('approved', 'rejected')) then
            raise exception 'a client may not change a research request from % to %', old.status, new.status
                using errcode = '42501',
                      hint = 'Only a plan awaiting approval can be approved or rejected.';
        end if;
    elsif tg_table_name = 'device_commands' then
        if new.status is distinct from old.status then
            if not ((old.status = 'pending' and new.status = 'running')
                    or (old.status = 'running' and new.status in ('done', 'failed'))) then
                raise exception 'a client may not change a command from % to %', old.status, new.status
                    using errcode = '42501',
                          hint = 'A command is claimed from pending to running and finished as done or failed.';
            end if;
            if new.status = 'running' and new.result::text is distinct from old.result::text then
                raise exception 'a command''s result is written when it finishes, not when it is claimed'
                    using errcode = '42501';
            end if;
        elsif new.result::text is distinct from old.result::text then
            -- The same finish sent again (its answer was lost) changes nothing and is accepted.
            raise exception 'a command''s result is written when it finishes'
                using errcode = '42501';
        end if;
    end if;
    return new;
end
$$;

create trigger kb_check_client_status_change before update on public.research_requests
    for each row execute function public.kb_check_client_status_change();
create trigger kb_check_client_status_change before update on public.device_commands
    for each row execute function public.kb_check_client_status_change();

-- A request for a desktop names the desktop and one of that desktop's agents.
create policy research_requests_device_runner on public.research_requests as restrictive
    for insert to anon, authenticated
    with check (
        runner <> 'device'
        or exists (select 1 from public.agents a
                    where a.id = agent_id and a.device_id = research_requests.device_id));
