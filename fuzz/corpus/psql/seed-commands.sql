\i inc.sql
\i missing.sql
\copy t from 'd.txt' with csv
\copy t to 'x' csv
\copy fail from 'd.txt' x
\connect x
\encoding y
\dt
\lo_import z
