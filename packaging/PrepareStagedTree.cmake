# Run by cpack on each staged tree (CPACK_PRE_BUILD_SCRIPTS), before the package is made from it.
# Modes are set here rather than taken from whatever umask the builder had: folders and programs
# 0755, everything else 0644. Programs are stripped as Debian's tooling strips them (symbols,
# .comment and .note; the .note.dlopen note stays), once, so that the .deb and the .rpm carry
# the same bytes.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(IS_SYMLINK "${path}")
        continue()
    elseif(IS_DIRECTORY "${path}")
        file(CHMOD "${path}" PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()

foreach(program IN LISTS CPACK_QVR_PROGRAMS)
    set(path "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${program}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "no program to strip at ${path}")
    endif()
    execute_process(
        COMMAND "${CPACK_QVR_STRIP}" --remove-section=.comment --remove-section=.note "${path}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${path}" PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# Every file dated by SOURCE_DATE_EPOCH, as in the .deb, rather than by when it was checked out.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged}
        COMMAND_ERROR_IS_FATAL ANY)
endif()
