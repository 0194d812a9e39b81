\set ON_ERROR_STOP 1
\echo `x` y
\qecho z
select fail;
\unset ON_ERROR_STOP
select NOTICE;
\set ON_ERROR_STOP on
