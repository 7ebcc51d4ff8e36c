# Part of the install step (doc/CMakeLists.txt gives the QVR_ variables): writes the manual page
# with the README's installed folder in it, compressed as Debian policy wants (gzip -n: no name or
# time stamp inside, so that two builds give the same file).
# The folder, not the file: a distribution may compress the README to README.md.gz.
if(IS_ABSOLUTE "${QVR_DOCDIR}")
    set(QVR_README_DIR "${QVR_DOCDIR}/")
else()
    set(QVR_README_DIR "${CMAKE_INSTALL_PREFIX}/${QVR_DOCDIR}/")
endif()
# A plain "-" in roff may render as a typographic hyphen, which breaks a path pasted from the page.
string(REPLACE "-" "\\-" QVR_README_DIR "${QVR_README_DIR}")
configure_file("${QVR_MAN_SOURCE}" "${QVR_MAN_PAGE}" @ONLY)
execute_process(COMMAND gzip -9nf "${QVR_MAN_PAGE}" RESULT_VARIABLE gzip_failed)
if(gzip_failed)
    message(FATAL_ERROR "gzip ${QVR_MAN_PAGE}: ${gzip_failed}")
endif()
