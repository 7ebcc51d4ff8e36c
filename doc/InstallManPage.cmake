# Part of the install step (doc/CMakeLists.txt gives the QVR_ variables): writes the manual page
# with the README's installed path in it, compressed as Debian policy wants (gzip -n: no name or
# time stamp inside, so that two builds give the same file).
if(IS_ABSOLUTE "${QVR_DOCDIR}")
    set(QVR_README "${QVR_DOCDIR}/README.md")
else()
    set(QVR_README "${CMAKE_INSTALL_PREFIX}/${QVR_DOCDIR}/README.md")
endif()
# A plain "-" in roff may render as a typographic hyphen, which breaks a path pasted from the page.
string(REPLACE "-" "\\-" QVR_README "${QVR_README}")
configure_file("${QVR_MAN_SOURCE}" "${QVR_MAN_PAGE}" @ONLY)
execute_process(COMMAND gzip -9nf "${QVR_MAN_PAGE}" RESULT_VARIABLE gzip_failed)
if(gzip_failed)
    message(FATAL_ERROR "gzip ${QVR_MAN_PAGE}: ${gzip_failed}")
endif()
