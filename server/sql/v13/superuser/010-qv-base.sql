-- Quenvar database v13: what only a superuser may create.
--
-- Runs on the freshly cloned database before the login roles are carried
-- over, so the transfer function must exist here already.  The schema qv
-- stays the superuser's: the owner may add tables to it but cannot drop or
-- replace the functions a superuser calls during later upgrades.

\set ON_ERROR_STOP 1

create extension if not exists plpgsql;

create schema if not exists qv;
grant usage on schema qv to public;

create table if not exists qv.schema_revision (
	pk serial primary key,
	imported timestamp with time zone not null default clock_timestamp(),
	version text not null,
	filename text not null
);

comment on table qv.schema_revision is
	'one row per schema script imported into this database, oldest first';

-- the database owner (datdba) creates everything else in qv and records its
-- own scripts in qv.schema_revision
do '
declare
	_owner name;
begin
	select pg_get_userbyid(datdba) into _owner from pg_database where datname = current_database();
	execute format(''grant create on schema qv to %I'', _owner);
	execute format(''alter table qv.schema_revision owner to %I'', _owner);
end;';

create or replace function qv.transfer_users(text)
	returns boolean
	language plpgsql
	as '
declare
	_template_group name := $1;
	_target_group name := current_database();
	_login record;
begin
	-- the authentication group of a database is named like the database
	if not exists (select 1 from pg_roles where rolname = _target_group) then
		raise warning ''qv.transfer_users(): no authentication group [%] for this database'', _target_group;
		return false;
	end if;
	if _template_group = _target_group then
		return true;
	end if;
	if not exists (select 1 from pg_roles where rolname = _template_group) then
		raise notice ''qv.transfer_users(): template [%] has no authentication group, no logins to carry over'', _template_group;
		return true;
	end if;
	for _login in
		select r.rolname
		from pg_roles r
		where
			r.rolcanlogin
			and exists (
				select 1 from pg_auth_members m join pg_roles g on g.oid = m.roleid
				where m.member = r.oid and g.rolname = ''qv-logins''
			)
			and exists (
				select 1 from pg_auth_members m join pg_roles g on g.oid = m.roleid
				where m.member = r.oid and g.rolname = _template_group
			)
			and not exists (
				select 1 from pg_auth_members m join pg_roles g on g.oid = m.roleid
				where m.member = r.oid and g.rolname = _target_group
			)
		order by r.rolname
	loop
		execute format(''grant %I to %I'', _target_group, _login.rolname);
		raise notice ''qv.transfer_users(): [%] may now log into [%]'', _login.rolname, _target_group;
	end loop;
	return true;
end;';

comment on function qv.transfer_users(text) is
	'carries the login roles of the template database over: login roles in both qv-logins and the template authentication group join the authentication group of this database';

revoke all on function qv.transfer_users(text) from public;

-- the name older databases knew it by
create or replace function public.qv_transfer_users(text)
	returns boolean
	language sql
	as 'select qv.transfer_users($1)';

revoke all on function public.qv_transfer_users(text) from public;

insert into qv.schema_revision (version, filename) values ('v13', 'v13/superuser/010-qv-base.sql');
