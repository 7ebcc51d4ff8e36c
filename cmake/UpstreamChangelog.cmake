# qvr_upstream_changelog(CHANGELOG): reads the newest release in CHANGELOG.md, a heading
# "## 1.0.0 - 2026-12-18", and sets QVR_CHANGELOG_VERSION and QVR_CHANGELOG_DATE in the caller's
# scope. The date is the release's, so the manual page carries the same date in every build of
# it, whoever builds it and whenever.
function(qvr_upstream_changelog changelog)
    file(STRINGS ${changelog} headings REGEX "^## ")
    list(LENGTH headings count)
    if(count EQUAL 0)
        message(FATAL_ERROR "${changelog}: no release heading (## VERSION - YYYY-MM-DD)")
    endif()
    list(GET headings 0 newest)
    if(NOT newest MATCHES "^## ([0-9]+(\\.[0-9]+)*) - ([0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9])$")
        message(FATAL_ERROR "${changelog}: the newest heading '${newest}' is not "
            "'## VERSION - YYYY-MM-DD'")
    endif()
    set(QVR_CHANGELOG_VERSION ${CMAKE_MATCH_1} PARENT_SCOPE)
    set(QVR_CHANGELOG_DATE ${CMAKE_MATCH_3} PARENT_SCOPE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
endfunction()
