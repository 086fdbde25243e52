-- The moves the research worker may make on a request, checked against the request's life as a whole.
-- The worker's update policy (50_research_worker.sql) sees only the new row, so by itself it would let the
-- worker put an approved request back to "awaiting_approval" or mark a request "done" that was never
-- researched. This trigger compares the old status with the new one:
--   planning    -> awaiting_approval   the plan is ready (with the plan itself)
--   approved    -> researching         the user approved it and the research begins
--   researching -> done                the nodes are written
--   any active  -> failed              with a reason that says what happened
-- and leaves the status alone otherwise (progress, reason and plan of a request still in the same
-- status). It applies to the worker's role only: clients are held to their own two decisions in
-- 21_client_rights.sql, and the operator to nothing.
-- A file of its own, so that a database made before it gets it too (each file is applied once).

create function kb_worker.check_request_move() returns trigger
    language plpgsql
    set search_path = ''
as $$
begin
    if current_user <> 'kb_research_worker' or new.status is not distinct from old.status then
        return new;
    end if;
    if not ((old.status = 'planning' and new.status = 'awaiting_approval')
            or (old.status = 'approved' and new.status = 'researching')
            or (old.status = 'researching' and new.status = 'done')
            or (old.status in ('planning', 'approved', 'researching') and new.status = 'failed')) then
        raise exception 'the research worker may not move a request from % to %', old.status, new.status
            using errcode = '42501',
                  hint = 'planning -> awaiting_approval, approved -> researching, researching -> done, '
                         'and any active status -> failed.';
    end if;
    if new.status = 'failed' and coalesce(btrim(new.reason), '') = '' then
        raise exception 'a request the worker ends as failed says why'
            using errcode = '23514', hint = 'Set reason with the status.';
    end if;
    if new.status = 'awaiting_approval' and new.plan is null then
        raise exception 'a request awaits approval of a plan'
            using errcode = '23514', hint = 'Set plan with the status.';
    end if;
    return new;
end
$$;
revoke execute on function kb_worker.check_request_move() from public;

create trigger kb_worker_check_request_move before update of status on public.research_requests
    for each row execute function kb_worker.check_request_move();
