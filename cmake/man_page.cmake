# Writes the manual page burrow(1) from the program's own help texts, so
# that the page lists exactly the options the binary has, followed by the
# hand-written sections in NOTES (roff).
#
#   cmake -DBURROW=<binary> -DOUTPUT=<burrow.1> -DNOTES=<notes.roff>
#         -DVERSION=<x.y.z> -P man_page.cmake
#
# help2man cannot read the option listing: it expects an option and its
# description on one line, and the listing puts the description below.

cmake_minimum_required(VERSION 3.25)

foreach(var BURROW OUTPUT NOTES VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page: ${var} is not set")
  endif()
endforeach()

# roff: backslashes first, then minus signs, then a control character at the
# start of a line.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help of `burrow help <args>`, standard output and error together (the
# option listing has gone to either), as a list of lines.
function(help_lines out)
  execute_process(COMMAND "${BURROW}" help ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "man_page: `burrow help ${ARGN}` exited with ${rc}:\n${text}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The commands, from the top-level usage: "\tname\t\tsummary".
help_lines(top)
set(commands "")
set(command_list "")
foreach(line IN LISTS top)
  if(line MATCHES "^\t([a-z]+)\t+(.+)$")
    list(APPEND commands "${CMAKE_MATCH_1}")
    roff_escape(summary "${CMAKE_MATCH_2}")
    string(APPEND command_list ".TP\n.B ${CMAKE_MATCH_1}\n${summary}\n")
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "man_page: no command found in `burrow help`")
endif()

set(synopsis "")
set(sections "")
foreach(cmd IN LISTS commands)
  help_lines(lines ${cmd})
  # Description: the lines before the first blank one. Usage: the indented
  # line after "Usage of". Options: "  -name [type]" with its description
  # on the following "    \t" lines.
  set(state "in_description")
  set(description "")
  set(usage "")
  set(options "")
  foreach(line IN LISTS lines)
    if(state STREQUAL "in_description")
      if(line STREQUAL "")
        set(state "after_description")
      else()
        roff_escape(l "${line}")
        string(APPEND description "${l}\n")
      endif()
    elseif(line MATCHES "^\tburrow (.*)$")
      set(usage "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  -([^ ]+)( (.+))?$")
      roff_escape(name "${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_3)
        string(APPEND options ".TP\n.BI \\-\\-${name} \" ${CMAKE_MATCH_3}\"\n")
      else()
        string(APPEND options ".TP\n.B \\-\\-${name}\n")
      endif()
    elseif(line MATCHES "^    \t(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" l)
      roff_escape(l "${l}")
      string(APPEND options "${l}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\\[options\\]" "[\\\\fIoptions\\\\fR]" usage_roff "${usage}")
  string(APPEND synopsis ".B burrow ${usage_roff}\n.br\n")
  string(APPEND sections ".SS \"burrow ${cmd}\"\n${description}")
  if(options)
    string(APPEND sections ".PP\nOptions:\n${options}")
  endif()
endforeach()
string(APPEND synopsis ".B burrow help\n[\\fIcommand\\fR]\n")

file(READ "${NOTES}" notes)

file(WRITE "${OUTPUT}" ".\\\" Generated from the help texts of burrow ${VERSION}; do not edit.
.TH BURROW 1 \"\" \"burrow ${VERSION}\" \"User Commands\"
.SH NAME
burrow \\- proxy tunnel: local SOCKS5 and HTTP proxies carried over one WebSocket
.SH SYNOPSIS
${synopsis}.SH DESCRIPTION
.B burrow client
runs on the user's machine and offers a local SOCKS5 proxy (which also answers
HTTPS CONNECT requests on the same port when HTTP proxying is on) and,
optionally, a plain HTTP proxy. Every local connection and every HTTP request
travels over one WebSocket connection (ws:// or wss://) to
.BR \"burrow server\" ,
which dials the targets, performs the HTTP requests and relays the bytes both
ways. It can also serve a status page at /status/ and its JSON document at
/api/status/.
.PP
Options take one or two dashes:
.B \\-addr :1080
and
.B \\-\\-addr=:1080
are the same. A switch is turned on by naming it; to turn one off, give the
value in the same argument:
.BR \\-\\-http=false .
.PP
The commands are:
${command_list}.SH COMMANDS
${sections}${notes}")
