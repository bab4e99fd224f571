# rpm_changelog_from_debian(DEBIAN_CHANGELOG RPM_CHANGELOG RELEASE) writes
# the entries of a Debian changelog in the form of an RPM %changelog, so
# that the two packages tell one history from one file:
#
#   logsplice (1.0.0) unstable; urgency=medium      * Tue Dec 22 2026 NAME <MAIL> - 1.0.0-1
#     * An item,                               =>   - An item,
#       its second line.                              its second line.
#    -- NAME <MAIL>  Tue, 22 Dec 2026 12:00:00 +0000
function(rpm_changelog_from_debian debian_changelog rpm_changelog release)
  file(READ ${debian_changelog} text)
  # One list element a line; a semicolon in the text must not split it.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(entries "")
  set(version "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(version ${CMAKE_MATCH_1})
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      string(APPEND entries "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
        "${CMAKE_MATCH_1} - ${version}-${release}\n${items}\n")
    elseif(NOT line MATCHES "^ *$")
      message(FATAL_ERROR "${debian_changelog}: a line that is no part of a changelog entry: ${line}")
    endif()
  endforeach()
  if(entries STREQUAL "")
    message(FATAL_ERROR "${debian_changelog} has no complete entry")
  endif()
  string(REPLACE "<semicolon>" ";" entries "${entries}")
  string(STRIP "${entries}" entries)
  file(WRITE ${rpm_changelog} "${entries}\n")
endfunction()
