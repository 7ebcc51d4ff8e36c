# qvr_rpm_changelog(DEBIAN_CHANGELOG OUTPUT): writes the entries of a Debian changelog in the
# form of an rpm %changelog, newest first as in both formats, so that one changelog serves both.
function(qvr_rpm_changelog input output)
    file(STRINGS ${input} lines)
    set(text "")
    set(items "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
            set(version ${CMAKE_MATCH_1})
        elseif(line MATCHES "^  \\* (.*)$")
            string(APPEND items "- ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^    (.*)$")
            string(APPEND items "  ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
            # "Fri, 18 Dec 2026 11:00:00 +0000" becomes "Fri Dec 18 2026".
            string(APPEND text "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
                "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n"
                "${items}\n")
            set(items "")
        endif()
    endforeach()
    file(WRITE ${output} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
