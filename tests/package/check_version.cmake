# cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z -P check_version.cmake: fails unless the newest entry of
# the Debian changelog FILE is for version X.Y.Z, the one that the packages and the manual page
# carry.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Changelog.cmake)
qvr_changelog_newest(${CHANGELOG})
if(NOT QVR_CHANGELOG_VERSION STREQUAL VERSION)
    message(FATAL_ERROR "${CHANGELOG}: the newest entry is for ${QVR_CHANGELOG_VERSION}, but "
        "project() declares ${VERSION}: add an entry for ${VERSION}")
endif()
message(STATUS "${CHANGELOG}: newest entry ${QVR_CHANGELOG_VERSION}, of ${QVR_CHANGELOG_DATE}")
