-- Which running copy of the desktop program holds a claimed command: its machine, its process and when
-- that process started, written with the claim. A copy that starts on the same machine can then tell
-- that the holder has ended (a crash, a kill, a power loss) and end its command at once as interrupted,
-- without waiting for the lease to run out; a holder it cannot judge (another machine, a process it
-- cannot see) keeps its command until the lease says otherwise.

alter table public.device_commands add column lease_holder text;

grant update (lease_holder) on public.device_commands to anon, authenticated;

-- A claim may also be handed back (running to pending, with no result) by a copy that won it after it
-- had stopped taking commands in: the command then runs on the device's next start instead of being lost
-- or run by a copy that is shutting down. The other changes are those of 21_client_rights.sql; the lease
-- stays on the row (23_device_command_lease_rights.sql), where a pending command's lease means nothing.
create or replace function public.kb_check_client_status_change() returns trigger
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
                    or (old.status = 'running' and new.status in ('done', 'failed'))
                    or (old.status = 'running' and new.status = 'pending' and old.result is null)) then
                raise exception 'a client may not change a command from % to %', old.status, new.status
                    using errcode = '42501',
                          hint = 'A command is claimed from pending to running, finished as done or failed, or handed back unrun.';
            end if;
            if new.status in ('running', 'pending') and new.result::text is distinct from old.result::text then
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
