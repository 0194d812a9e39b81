-- Quenvar database v14: any number of ways to reach a person.
--
-- v13 kept one phone number per person in dem.identity.phone; it moves into
-- the new table dem.comm_channel and the column goes.

\set ON_ERROR_STOP 1

create table dem.comm_channel (
	pk serial primary key,
	fk_identity integer not null references dem.identity(pk) on delete cascade,
	comm_type text not null check (comm_type in ('phone', 'mobile', 'fax', 'email')),
	url text not null check (length(trim(url)) > 0),
	is_confidential boolean not null default false,
	comment text,
	unique (fk_identity, comm_type, url)
) inherits (audit.audit_fields);

comment on table dem.comm_channel is
	'the ways to reach a person: phone and fax numbers, e-mail addresses';
comment on column dem.comm_channel.url is
	'the number or address';

insert into dem.comm_channel (fk_identity, comm_type, url)
	select pk, 'phone', trim(phone)
	from dem.identity
	where length(trim(coalesce(phone, ''))) > 0;

alter table dem.identity drop column phone;

insert into audit.audited_tables (schema, table_name) values ('dem', 'comm_channel');

insert into qv.notifying_tables (schema_name, table_name, signal) values ('dem', 'comm_channel', 'comm_channel');

insert into qv.schema_revision (version, filename) values ('v14', 'v14/owner/010-dem-comm_channel.sql');
