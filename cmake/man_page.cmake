# Writes a program's manual page from its own --help text, so that the two cannot drift apart:
#   cmake -DPROGRAM=<path> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<version> -DOUTPUT=<file.1.gz> -P man_page.cmake
# The usage is kept as the program prints it (a preformatted block), with what roff would read as markup escaped.
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE usage ERROR_VARIABLE errors RESULT_VARIABLE failed
                ENCODING UTF-8)
if(failed OR usage STREQUAL "")
  message(FATAL_ERROR "${NAME} --help gave no usage (exit ${failed}): ${errors}")
endif()
string(REPLACE "\\" "\\e" usage "${usage}")
# Options are typed with the ASCII minus, which roff writes as a hyphen unless told.
string(REPLACE "-" "\\-" usage "${usage}")
if(NOT usage MATCHES "\n$")
  string(APPEND usage "\n")
endif()
# A line beginning with "." or "'" would be a request to roff.
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
string(REPLACE "-" "\\-" name_roff "${NAME}")
string(TOUPPER "${NAME}" title)
set(see_also "")
if(NOT NAME STREQUAL "vornix")
  set(see_also ".SH SEE ALSO\n\\fBvornix\\fR(1)\n")
endif()
file(WRITE "${OUTPUT}.tmp"
     ".TH ${title} 1 \"\" \"${NAME} ${VERSION}\" \"Vornix\"\n"
     ".SH NAME\n${name_roff} \\- ${SUMMARY}\n"
     ".SH DESCRIPTION\n.nf\n${usage}.fi\n"
     "${see_also}")
execute_process(COMMAND gzip -9nc "${OUTPUT}.tmp" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE gz_failed)
file(REMOVE "${OUTPUT}.tmp")
if(gz_failed)
  message(FATAL_ERROR "gzip failed for ${OUTPUT}")
endif()
