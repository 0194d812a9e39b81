-- Quenvar database v13: schema identity, change notification registry and
-- access for the database's authentication group.

\set ON_ERROR_STOP 1

-- The structure text is hashed to identify the schema version, so it has to
-- be the same on every server: sorted with the C collation (not the database
-- locale), types spelled by format_type under a fixed search path (types
-- outside pg_catalog always schema-qualified), no OIDs.  The audit log tables
-- are left out: they are generated from the audited tables at bootstrap time
-- and add nothing the audited tables do not already say.
create function qv.table_structure(text[])
	returns text
	language sql
	stable
	set search_path = pg_catalog
	as '
select coalesce(
	string_agg(
		n.nspname::text || ''.'' || c.relname::text || ''.'' || a.attname::text
			|| ''::'' || format_type(a.atttypid, a.atttypmod),
		chr(10)
		order by n.nspname::text collate "C", c.relname::text collate "C", a.attname::text collate "C"
	),
	''''
)
from
	pg_class c
		join pg_namespace n on n.oid = c.relnamespace
		join pg_attribute a on a.attrelid = c.oid
where
	c.relkind in (''r'', ''p'')
	and a.attnum > 0
	and not a.attisdropped
	and n.nspname::text = any ($1)
	and not exists (
		select 1
		from
			pg_inherits i
				join pg_class p on p.oid = i.inhparent
				join pg_namespace pn on pn.oid = p.relnamespace
		where
			i.inhrelid = c.oid
			and pn.nspname = ''audit''
			and p.relname = ''audit_trail''
	)';

comment on function qv.table_structure(text[]) is
	'one line schema.table.column::type per column of the tables in the given schemas, audit log tables excepted, sorted bytewise';

-- with a version number: the tables of the schemas that make up the
-- installation, whatever else the database holds
create function qv.concat_table_structure(integer)
	returns text
	language sql
	stable
	as '
select qv.table_structure(array[''audit'', ''clin'', ''dem'', ''i18n'', ''qv''])';

comment on function qv.concat_table_structure(integer) is
	'structure text of the installation schemas, its md5 identifies the schema version';

-- without: every table outside the system schemas, so that additions made by
-- hand show up as an unknown version
create function qv.concat_table_structure()
	returns text
	language sql
	stable
	as '
select qv.table_structure(array(
	select nspname::text from pg_catalog.pg_namespace
	where nspname <> ''information_schema'' and left(nspname, 3) <> ''pg_''
))';

comment on function qv.concat_table_structure() is
	'structure text of all user schemas of this database';


create table qv.notifying_tables (
	pk serial primary key,
	schema_name text not null,
	table_name text not null,
	signal text not null,
	carries_identity_pk boolean,
	unique (schema_name, table_name, signal)
);

comment on table qv.notifying_tables is
	'tables whose changes are announced on the channel signal || ''_mod_db:''; schema_name any schema or any marks a signal not tied to one table';
comment on column qv.notifying_tables.carries_identity_pk is
	'set when the notification triggers are generated: true when the channel carries the identity key of the patient the changed row belongs to';


-- access for the login roles of this database: its authentication group,
-- named like the database, reads everything and works on the record tables
create function qv.grant_db_access()
	returns boolean
	language plpgsql
	as '
declare
	_group name := current_database();
	_schema text;
begin
	if not exists (select 1 from pg_roles where rolname = _group) then
		raise notice ''qv.grant_db_access(): no authentication group [%], access not granted'', _group;
		return false;
	end if;
	foreach _schema in array array[''audit'', ''qv''] loop
		execute format(''grant select on all tables in schema %I to %I'', _schema, _group);
	end loop;
	execute format(''grant usage on schema audit to %I'', _group);
	foreach _schema in array array[''clin'', ''dem'', ''i18n''] loop
		execute format(''grant usage on schema %I to %I'', _schema, _group);
		execute format(''grant select, insert, update, delete on all tables in schema %I to %I'', _schema, _group);
		execute format(''grant usage on all sequences in schema %I to %I'', _schema, _group);
	end loop;
	return true;
end;';

comment on function qv.grant_db_access() is
	'grants the authentication group of this database access to the tables existing now; run again after adding tables';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/010-qv-structure.sql');
