-- Quenvar database v13: the audit trail's fixed part.
--
-- The log tables, trigger functions and triggers are generated from
-- audit.audited_tables at bootstrap time; here are the tables they build on.

\set ON_ERROR_STOP 1

create schema audit;

comment on schema audit is
	'audit trail: the audited tables, the fields every audited row carries and one log table per audited table';

-- every audited table inherits these; the generated triggers keep them up to date
create table audit.audit_fields (
	row_version integer not null default 0,
	modified_when timestamp with time zone not null default current_timestamp,
	modified_by name not null default session_user
);

comment on table audit.audit_fields is
	'parent of every audited table: its columns are set by the audit triggers and are not copied into the log tables';
comment on column audit.audit_fields.row_version is
	'0 when inserted, counts up with every update';
comment on column audit.audit_fields.modified_when is
	'when the row was last inserted or updated';
comment on column audit.audit_fields.modified_by is
	'the session user who last inserted or updated the row';

-- every generated log table inherits these
create table audit.audit_trail (
	pk_audit serial primary key,
	orig_version integer not null default 0,
	orig_when timestamp with time zone not null,
	orig_by name not null,
	orig_tableoid oid not null,
	audit_action text not null check (audit_action in ('UPDATE', 'DELETE')),
	audit_when timestamp with time zone not null default current_timestamp,
	audit_by name not null default session_user
);

comment on table audit.audit_trail is
	'parent of the log tables: each log row is a row version as it was before an update or delete';
comment on column audit.audit_trail.audit_action is
	'the change that replaced the logged row version: UPDATE or DELETE';
comment on column audit.audit_trail.audit_when is
	'when the row version was replaced';
comment on column audit.audit_trail.audit_by is
	'the session user who replaced it';

create table audit.audited_tables (
	pk serial primary key,
	schema name not null,
	table_name name not null,
	unique (schema, table_name)
);

comment on table audit.audited_tables is
	'the tables to generate an audit trail for; each must inherit audit.audit_fields';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/020-audit.sql');
