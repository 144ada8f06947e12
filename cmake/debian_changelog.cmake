# The package's change log as Debian keeps it (usr/share/doc/<package>/changelog.Debian.gz): one entry for the
# version built. cmake -DVERSION=<v> -DMAINTAINER=<name <mail>> -DOUTPUT=<file.gz> -P debian_changelog.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(date_args -d "@$ENV{SOURCE_DATE_EPOCH}")
endif()
execute_process(COMMAND date -uR ${date_args} OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE "${OUTPUT}.tmp"
     "vornix (${VERSION}-1) unstable; urgency=medium\n\n"
     "  * Versión ${VERSION}.\n\n"
     " -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nc "${OUTPUT}.tmp" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE failed)
file(REMOVE "${OUTPUT}.tmp")
if(failed)
  message(FATAL_ERROR "gzip failed for ${OUTPUT}")
endif()
