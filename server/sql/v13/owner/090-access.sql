-- Quenvar database v13: let the login roles of this database in.

\set ON_ERROR_STOP 1

select qv.grant_db_access();

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/090-access.sql');
