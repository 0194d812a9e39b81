-- Quenvar database v14: let the login roles of this database in, also to the
-- tables new in v14.

\set ON_ERROR_STOP 1

select qv.grant_db_access();

insert into qv.schema_revision (version, filename) values ('v14', 'v14/owner/090-access.sql');
