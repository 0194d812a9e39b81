create function g() returns text as '

  select ''a;b'';
\dt
' language sql;
select 1);
select 2;
(;
select 'Résumé fail';
\q
