select 1; select 2;
create function f() returns text as $$ select 1; $$ language sql;
select (1;2);
select 1-- c
from t;
