# Run by "cmake --install" and by cpack: installs the sample configurations
# with their schema and plug-in directories pointing at the installed sample
# schema and plug-ins. Done at install time, as only then the prefix is known
# (cpack installs into its own prefix).
#
# Input: QV_SOURCE_DIR, QV_SAMPLES_DIR (where the configurations go),
# QV_SCHEMA_DIR and QV_PLUGIN_DIR (where the installed files are), all relative
# to the prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
file(GLOB confs "${QV_SOURCE_DIR}/etc/*.conf")
foreach(conf ${confs})
  get_filename_component(name "${conf}" NAME)
  file(READ "${conf}" text)
  # the source tree's relative directories become the installed ones
  string(REGEX REPLACE "\n(schema base directory[ \t]*=[ \t]*)server/sql\n"
         "\n\\1${prefix}/${QV_SCHEMA_DIR}\n" text "${text}")
  string(REGEX REPLACE "\n(script base directory[ \t]*=[ \t]*)build/plugins\n"
         "\n\\1${prefix}/${QV_PLUGIN_DIR}\n" text "${text}")
  set(text "# The installed copy: its directories name the installed sample schema\n# and plug-ins, so it runs from any directory.\n#\n${text}")
  set(target "$ENV{DESTDIR}${prefix}/${QV_SAMPLES_DIR}/${name}")
  message(STATUS "Installing: ${target}")
  file(WRITE "${target}" "${text}")
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()
