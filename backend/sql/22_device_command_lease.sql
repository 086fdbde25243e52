-- A lease on every running command. The copy of the desktop program that claimed a command renews the
-- lease while the command runs; a command whose lease has run out was left running by a copy that ended
-- (a crash, a power loss, an update's exit), and any copy of that device then ends it as failed. Without
-- it such a command would stay running for ever.

alter table public.device_commands add column lease_expires_at timestamptz;

-- Written with the claim and by the renewals; 21_client_rights.sql keeps the other rights as they are.
grant update (lease_expires_at) on public.device_commands to anon, authenticated;

-- The running commands of a device, by the end of their lease.
create index device_commands_running_lease on public.device_commands (device_id, lease_expires_at)
    where status = 'running';
