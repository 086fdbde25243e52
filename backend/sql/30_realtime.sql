-- Change feed of the local backend. A NOTIFY payload is capped at 8,000 bytes, so every change of a
-- public table is written to an outbox row and only that row's id is notified; the gateway reads the
-- row, and for INSERT and UPDATE re-reads the table row under each subscriber's claims before sending
-- it. Not applied to a hosted project, whose realtime service reads the publication instead.
--
-- old_row/new_row are `json` built with to_json: the rows' json columns then keep their text and key
-- order on the way to subscribers (to_jsonb would sort the keys of a node's sections).

create schema kb_realtime;
revoke all on schema kb_realtime from public;

create table kb_realtime.outbox (
    id bigserial primary key,
    schema_name text not null,
    table_name text not null,
    op text not null check (op in ('INSERT', 'UPDATE', 'DELETE')),
    old_row json,
    new_row json,
    committed_at timestamptz not null default now()
);
-- The gateway prunes by age.
create index outbox_committed_at on kb_realtime.outbox (committed_at);

-- Runs as its owner (the superuser applying this file), so a change made as anon or authenticated can
-- write the outbox, which those roles cannot touch themselves.
create function kb_realtime.capture() returns trigger
    language plpgsql
    security definer
    set search_path = ''
as $$
declare
    entry bigint;
begin
    insert into kb_realtime.outbox (schema_name, table_name, op, old_row, new_row)
    values (tg_table_schema, tg_table_name, tg_op,
            case when tg_op in ('UPDATE', 'DELETE') then to_json(old) end,
            case when tg_op in ('INSERT', 'UPDATE') then to_json(new) end)
    returning id into entry;
    -- Delivered at commit, and not at all when the change is rolled back.
    perform pg_notify('kb_realtime', entry::text);
    return null;
end
$$;
revoke execute on function kb_realtime.capture() from public;

do $$
declare
    t record;
begin
    for t in select tablename from pg_tables where schemaname = 'public' order by tablename
    loop
        execute format('create trigger kb_realtime_capture after insert or update or delete on public.%I '
                       'for each row execute function kb_realtime.capture()', t.tablename);
    end loop;
end
$$;
