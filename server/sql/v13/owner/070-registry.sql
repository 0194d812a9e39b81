-- Quenvar database v13: which tables get an audit trail and which announce
-- their changes.  The triggers themselves are generated at bootstrap time.

\set ON_ERROR_STOP 1

insert into audit.audited_tables (schema, table_name) values
	('dem', 'identity'),
	('dem', 'identity_tag'),
	('dem', 'occupation'),
	('dem', 'staff'),
	('dem', 'message_inbox'),
	('clin', 'encounter'),
	('clin', 'episode'),
	('clin', 'clin_narrative'),
	('clin', 'procedure'),
	('clin', 'operation'),
	('clin', 'waiting_list'),
	('clin', 'keyword_expansion');

-- The channel of a table is its signal followed by _mod_db: and, where the
-- trigger can find it, the key of the patient the changed row belongs to:
--   identity_tag  through fk_identity
--   occupation    through id_identity
--   encounter     through fk_patient
--   episode       through fk_encounter and clin.encounter
--   identity      the row itself (dem.identity gets a trigger of its own)
--   text_expansion has no patient
-- The changes of the clinical items (children of clin.clin_root_item), the
-- waiting list and the inbox are announced by fixed triggers.
insert into qv.notifying_tables (schema_name, table_name, signal) values
	('dem', 'identity', 'identity'),
	('dem', 'identity_tag', 'identity_tag'),
	('dem', 'occupation', 'occupation'),
	('clin', 'encounter', 'encounter'),
	('clin', 'episode', 'episode'),
	('clin', 'keyword_expansion', 'text_expansion');

insert into qv.schema_revision (version, filename) values ('v13', 'v13/owner/070-registry.sql');
