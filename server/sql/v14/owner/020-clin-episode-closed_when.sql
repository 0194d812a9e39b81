-- Quenvar database v14: episodes remember when they were closed.

\set ON_ERROR_STOP 1

alter table clin.episode add column closed_when timestamp with time zone;

comment on column clin.episode.closed_when is
	'when the episode was closed, NULL while it is open';

-- for an episode closed before v14 its last change is the best guess
update clin.episode set closed_when = modified_when where not is_open;

alter table clin.episode add constraint episode_closed_when_only_if_closed
	check (closed_when is null or not is_open);

-- The audit log table of clin.episode, generated at bootstrap time, must
-- carry every column of clin.episode or the audit trail cannot be generated
-- for v14.  A database that never had its audit trail generated has none.
do '
begin
	if exists (
		select 1 from pg_class c join pg_namespace n on n.oid = c.relnamespace
		where n.nspname = ''audit'' and c.relname = ''log_episode''
	) then
		alter table audit.log_episode add column if not exists closed_when timestamp with time zone;
	end if;
end;';

insert into qv.schema_revision (version, filename) values ('v14', 'v14/owner/020-clin-episode-closed_when.sql');
