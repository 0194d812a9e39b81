-- Quenvar database v13: translations of database texts and the database
-- language of each user.

\set ON_ERROR_STOP 1

create schema i18n;

comment on schema i18n is
	'translations of texts stored in the database, and the language each database user reads them in';

create table i18n.translations (
	pk serial primary key,
	lang text not null check (length(trim(lang)) > 0),
	orig text not null,
	trans text not null,
	unique (lang, orig)
);

comment on table i18n.translations is
	'translation trans of the database text orig into the language lang';

create table i18n.curr_lang (
	pk serial primary key,
	db_user name not null unique default current_user,
	lang text not null check (length(trim(lang)) > 0)
);

comment on table i18n.curr_lang is
	'the language a database user wants database texts in';


create function i18n.get_curr_lang()
	returns text
	language sql
	stable
	as '
select lang from i18n.curr_lang where db_user = current_user';

comment on function i18n.get_curr_lang() is
	'the database language of the current user, NULL when none is set';

create function i18n.force_curr_lang(text)
	returns boolean
	language sql
	as '
insert into i18n.curr_lang (db_user, lang) values (current_user, $1)
	on conflict (db_user) do update set lang = excluded.lang;
select true';

comment on function i18n.force_curr_lang(text) is
	'sets the database language of the current user, whether or not translations into it exist';

create function i18n.set_curr_lang(text, name)
	returns boolean
	language plpgsql
	as '
begin
	if not exists (select 1 from i18n.translations where lang = $1) then
		raise notice ''i18n.set_curr_lang(): no translations into [%], language of [%] not changed'', $1, $2;
		return false;
	end if;
	insert into i18n.curr_lang (db_user, lang) values ($2, $1)
		on conflict (db_user) do update set lang = excluded.lang;
	return true;
end;';

comment on function i18n.set_curr_lang(text, name) is
	'sets the database language of the named user when translations into it exist; answers whether it did';

create function i18n.set_curr_lang(text)
	returns boolean
	language sql
	as '
select i18n.set_curr_lang($1, current_user)';

comment on function i18n.set_curr_lang(text) is
	'sets the database language of the current user when translations into it exist; answers whether it did';

create function i18n.unset_curr_lang(name)
	returns void
	language sql
	as '
delete from i18n.curr_lang where db_user = $1';

create function i18n.unset_curr_lang()
	returns void
	language sql
	as '
select i18n.unset_curr_lang(current_user)';

comment on function i18n.unset_curr_lang() is
	'removes the database language setting of the current user';

-- the translation of a database text into the current user language, the
-- text itself when there is none
create function i18n._(text)
	returns text
	language sql
	stable
	as '
select coalesce(
	(select t.trans from i18n.translations t where t.orig = $1 and t.lang = i18n.get_curr_lang()),
	$1
)';

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/030-i18n.sql');
