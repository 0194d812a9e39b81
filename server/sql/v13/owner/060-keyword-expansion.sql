-- Quenvar database v13: text expansion keywords - short keywords that expand
-- to longer texts, public ones for everybody and private ones per staff member.

\set ON_ERROR_STOP 1

create table clin.keyword_expansion (
	pk serial primary key,
	keyword text not null check (length(trim(keyword)) > 0),
	expansion text not null check (length(trim(expansion)) > 0),
	fk_staff integer references dem.staff(pk) on delete cascade,
	owner name not null default current_user
) inherits (audit.audit_fields);

comment on table clin.keyword_expansion is
	'text expansions: public when fk_staff is NULL, else private to that staff member';
comment on column clin.keyword_expansion.owner is
	'the database user who created the expansion; only they may delete a public one';

-- one public and one private expansion per staff member for each keyword
create unique index idx_keyword_expansion_public
	on clin.keyword_expansion (keyword) where fk_staff is null;
create unique index idx_keyword_expansion_private
	on clin.keyword_expansion (keyword, fk_staff) where fk_staff is not null;

create view clin.v_keyword_expansions as
select
	ke.pk,
	ke.keyword,
	ke.expansion,
	(ke.fk_staff is null) as public_expansion,
	(ke.fk_staff is not null) as private_expansion,
	ke.owner,
	ke.fk_staff
from
	clin.keyword_expansion ke;

comment on view clin.v_keyword_expansions is
	'all text expansions, public and private';

-- what the current user gets for each keyword: the own private expansion
-- wins over the public one
create view clin.v_your_keyword_expansions as
select distinct on (ke.keyword)
	ke.pk,
	ke.keyword,
	ke.expansion,
	(ke.fk_staff is null) as public_expansion,
	(ke.fk_staff is not null) as private_expansion,
	ke.owner
from
	clin.keyword_expansion ke
where
	ke.fk_staff is null
	or ke.fk_staff = (select s.pk from dem.staff s where s.db_user = current_user)
order by
	ke.keyword,
	ke.fk_staff is null;

comment on view clin.v_your_keyword_expansions is
	'the text expansions the current user may use, one per keyword';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/060-keyword-expansion.sql');
