-- Quenvar database v13: demographics - persons, staff and the staff inbox.

\set ON_ERROR_STOP 1

create schema dem;

comment on schema dem is
	'demographics: the persons the record is about and the staff working with it';

create table dem.identity (
	pk serial primary key,
	lastnames text not null check (length(trim(lastnames)) > 0),
	firstnames text not null,
	dob date,
	gender text check (gender in ('f', 'm', 'x', 'u')),
	phone text,
	deceased timestamp with time zone,
	comment text
) inherits (audit.audit_fields);

comment on table dem.identity is
	'one row per person: patients and staff alike';
comment on column dem.identity.gender is
	'f(emale), m(ale), x (other) or u(nknown)';
comment on column dem.identity.phone is
	'the one phone number known for the person';

create table dem.identity_tag (
	pk serial primary key,
	fk_identity integer not null references dem.identity(pk) on delete cascade,
	tag text not null check (length(trim(tag)) > 0),
	comment text,
	unique (fk_identity, tag)
) inherits (audit.audit_fields);

comment on table dem.identity_tag is
	'free tags on a person, such as VIP or needs interpreter';

create table dem.occupation (
	pk serial primary key,
	id_identity integer not null references dem.identity(pk) on delete cascade,
	occupation text not null,
	activities text
) inherits (audit.audit_fields);

comment on table dem.occupation is
	'what a person does for a living; id_identity is the person';

create table dem.staff (
	pk serial primary key,
	fk_identity integer not null references dem.identity(pk),
	db_user name not null unique default current_user,
	short_alias text not null unique,
	is_active boolean not null default true,
	comment text
) inherits (audit.audit_fields);

comment on table dem.staff is
	'persons working with the record, each with the database role they log in as';

create table dem.message_inbox (
	pk serial primary key,
	fk_staff integer not null references dem.staff(pk) on delete cascade,
	fk_patient integer references dem.identity(pk) on delete cascade,
	importance smallint not null default 0 check (importance between -1 and 1),
	received timestamp with time zone not null default current_timestamp,
	comment text not null,
	is_read boolean not null default false
) inherits (audit.audit_fields);

comment on table dem.message_inbox is
	'messages to a staff member, optionally about a patient';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/040-dem.sql');
