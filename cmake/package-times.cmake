# Run by cpack once a package's files are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): dates every file at SOURCE_DATE_EPOCH, as the
# DEB and TGZ generators do themselves. rpmbuild only moves later times
# back to it, so an RPM would otherwise keep a checkout's older file times.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()
