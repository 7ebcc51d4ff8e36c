# Read by cpack at packaging time. Dates every file in the packages by the last commit, so that
# two builds of one commit give identical packages; an epoch already in the environment wins.
# A release tarball has no git: then the changelog's newest entry dates them, as in Debian.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND git -C "${CPACK_QVR_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE commit_time
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_failed
        ERROR_QUIET)
    if(NOT git_failed AND commit_time)
        set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
    else()
        set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QVR_CHANGELOG_EPOCH}")
    endif()
endif()
