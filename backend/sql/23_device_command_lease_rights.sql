-- Who moves a command's lease (22_device_command_lease.sql). The column grant lets a client name
-- lease_expires_at at all; this says when: together with the claim (pending -> running) and while the
-- command runs (a renewal). A lease is never taken off a running command (it would then never run out)
-- and never set on a command that is waiting or finished, where it means nothing. A lease reaches at most
-- an hour past the database's clock: the device renews its five-minute lease every minute, and a desktop
-- whose clock runs hours ahead (or a client that asks for "infinity") would otherwise keep a command it
-- abandoned from ever being ended. The end is moved in, not refused, so such a desktop still claims.
-- The database cannot tell the device's own program from another client of the same user; what it can
-- hold every client to is that the lease only moves the way the claim and the renewal move it.
-- A file of its own, so that a database made before it gets it too (each file is applied once).

create function public.kb_check_client_command_lease() returns trigger
    language plpgsql
    set search_path = ''
as $$
begin
    if current_user not in ('anon', 'authenticated')
       or new.lease_expires_at is not distinct from old.lease_expires_at then
        return new;
    end if;
    if new.status <> 'running' or old.status not in ('pending', 'running') then
        raise exception 'a command''s lease is set by its claim and renewed while it runs'
            using errcode = '42501',
                  hint = 'Set lease_expires_at with status = running, or on a running command.';
    end if;
    if new.lease_expires_at is null then
        raise exception 'a running command''s lease cannot be taken off'
            using errcode = '42501';
    end if;
    new.lease_expires_at := least(new.lease_expires_at, now() + interval '1 hour');
    return new;
end
$$;

create trigger kb_check_client_command_lease before update of lease_expires_at on public.device_commands
    for each row execute function public.kb_check_client_command_lease();
