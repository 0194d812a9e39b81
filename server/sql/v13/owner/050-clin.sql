-- Quenvar database v13: the clinical record - encounters, episodes and the
-- clinical items documented in them, and the waiting list.

\set ON_ERROR_STOP 1

create schema clin;

comment on schema clin is
	'the clinical record';

create table clin.encounter (
	pk serial primary key,
	fk_patient integer not null references dem.identity(pk) on delete cascade,
	started timestamp with time zone not null default current_timestamp,
	last_affirmed timestamp with time zone not null default current_timestamp,
	reason_for_encounter text,
	assessment_of_encounter text,
	check (last_affirmed >= started)
) inherits (audit.audit_fields);

comment on table clin.encounter is
	'one contact with a patient: everything documented belongs to an encounter';

create table clin.episode (
	pk serial primary key,
	fk_encounter integer not null references clin.encounter(pk),
	description text not null check (length(trim(description)) > 0),
	is_open boolean not null default true
) inherits (audit.audit_fields);

comment on table clin.episode is
	'a health problem as followed over time; fk_encounter is the encounter it was first noted in, and fixes the patient';

-- The parent of every clinical item.  Keys and foreign keys are not
-- inherited, so each child table declares its own.
create table clin.clin_root_item (
	pk_item serial,
	clin_when timestamp with time zone not null default current_timestamp,
	fk_encounter integer not null,
	fk_episode integer,
	soap_cat text check (soap_cat in ('s', 'o', 'a', 'p')),
	narrative text
) inherits (audit.audit_fields);

comment on table clin.clin_root_item is
	'parent of the clinical item tables, holds no rows itself';
comment on column clin.clin_root_item.fk_episode is
	'the episode the item belongs to; must be of the same patient as the encounter';
comment on column clin.clin_root_item.soap_cat is
	's(ubjective), o(bjective), a(ssessment) or p(lan)';

create table clin.clin_narrative (
	pk serial primary key,
	foreign key (fk_encounter) references clin.encounter(pk),
	foreign key (fk_episode) references clin.episode(pk),
	check (length(trim(narrative)) > 0)
) inherits (clin.clin_root_item);

comment on table clin.clin_narrative is
	'free text progress notes';

create table clin.procedure (
	pk serial primary key,
	clin_where text not null,
	foreign key (fk_encounter) references clin.encounter(pk),
	foreign key (fk_episode) references clin.episode(pk)
) inherits (clin.clin_root_item);

comment on table clin.procedure is
	'procedures performed on the patient; narrative names the procedure';
comment on column clin.procedure.clin_where is
	'where the procedure was performed';

create table clin.operation (
	anaesthesia text not null default 'none',
	primary key (pk),
	foreign key (fk_encounter) references clin.encounter(pk),
	foreign key (fk_episode) references clin.episode(pk)
) inherits (clin.procedure);

comment on table clin.operation is
	'surgical procedures: a procedure with anaesthesia';

create table clin.waiting_list (
	pk serial primary key,
	fk_patient integer not null references dem.identity(pk) on delete cascade,
	registered timestamp with time zone not null default current_timestamp,
	urgency integer not null default 0,
	list_position integer not null check (list_position > 0),
	area text,
	comment text,
	unique (list_position) deferrable initially deferred
) inherits (audit.audit_fields);

comment on table clin.waiting_list is
	'patients waiting to be seen, in list_position order';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/050-clin.sql');
