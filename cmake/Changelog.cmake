# qvr_changelog_newest(CHANGELOG): reads the newest entry of a Debian changelog and sets, in the
# caller's scope, QVR_CHANGELOG_VERSION (1.0.0), QVR_CHANGELOG_DATE (2026-12-18, for the manual
# page) and QVR_CHANGELOG_EPOCH (its time in seconds, which dates the packages when the source
# came without git, as Debian dates a package by its changelog).
function(qvr_changelog_newest changelog)
    file(STRINGS ${changelog} lines)
    set(version "")
    foreach(line IN LISTS lines)
        if(NOT version AND line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
            set(version ${CMAKE_MATCH_1})
        elseif(version AND line MATCHES "^ -- .+  ([A-Z][a-z][a-z], .+)$")
            set(date ${CMAKE_MATCH_1})
            break()
        endif()
    endforeach()
    if(NOT version OR NOT date)
        message(FATAL_ERROR "${changelog}: no entry with a version and a trailer line")
    endif()
    execute_process(
        COMMAND date -u -d "${date}" +%s%n%Y-%m-%d
        OUTPUT_VARIABLE parsed
        RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
        message(FATAL_ERROR "${changelog}: date(1) cannot read the newest entry's date '${date}'")
    endif()
    string(REPLACE "\n" ";" parsed "${parsed}")
    list(GET parsed 0 epoch)
    list(GET parsed 1 day)
    set(QVR_CHANGELOG_VERSION ${version} PARENT_SCOPE)
    set(QVR_CHANGELOG_EPOCH ${epoch} PARENT_SCOPE)
    set(QVR_CHANGELOG_DATE ${day} PARENT_SCOPE)
endfunction()
