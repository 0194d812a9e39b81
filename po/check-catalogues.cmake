# Extracts the texts passed through _() (and marked with QV_N_) from the
# sources into <build>/po/quenvar.pot and checks that every catalogue
# translates each of them. Run by ctest; also usable by hand:
#   cmake -DSOURCE_DIR=. -DBINARY_DIR=build -DXGETTEXT=xgettext -DMSGCMP=msgcmp
#         "-DLINGUAS=de;fr" -P po/check-catalogues.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/common/*.cpp ${SOURCE_DIR}/common/*.h
     ${SOURCE_DIR}/bootstrapper/*.cpp ${SOURCE_DIR}/bootstrapper/*.h)
list(SORT sources)
set(pot ${BINARY_DIR}/po/quenvar.pot)
file(MAKE_DIRECTORY ${BINARY_DIR}/po)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=_ --keyword=QV_N_
          --package-name=quenvar --no-wrap -o ${pot} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
set(failed)
foreach(lang ${LINGUAS})
  # untranslated and fuzzy entries count as missing
  execute_process(COMMAND ${MSGCMP} ${SOURCE_DIR}/po/${lang}.po ${pot} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failed ${lang})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "catalogues lacking translations: ${failed} (texts listed above)")
endif()
message(STATUS "every extracted text is translated in: ${LINGUAS}")
