# Makes panelhost's manual page and its bash completion from its own help
# (cmake -P), so that neither can fall behind the verbs and options:
#  - the manual page: help2man on `panelhost --help` and `--version`, with a
#    COMMANDS section holding each verb's `--help`, and panelhost.h2m with
#    the GitLab CI job of docs/ci/ in place of @GITLAB_CI_JOB@;
#  - the completion: completion.bash.in with the verbs and, per verb, its
#    options, which of them take a value and of what kind, and its file
#    arguments.
#
# Variables: PANELHOST, HELP2MAN, GZIP, H2M (panelhost.h2m), GITLAB_CI (the job),
# COMPLETION_TEMPLATE, MAN_OUT (.1.gz), COMPLETION_OUT, WORK (scratch folder).
cmake_minimum_required(VERSION 3.20)

foreach(var PANELHOST HELP2MAN GZIP H2M GITLAB_CI COMPLETION_TEMPLATE MAN_OUT COMPLETION_OUT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "help_pages.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")

function(help out)   # help(<out var> [verb])
  execute_process(COMMAND "${PANELHOST}" ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help_pages.cmake: panelhost ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of a section ("Subcommands:", "Options:") of a help text, up to
# the next blank line.
function(section out text title)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inside OFF)
  set(result "")
  foreach(line IN LISTS lines)
    if(line STREQUAL title)
      set(inside ON)
    elseif(inside AND line STREQUAL "")
      break()
    elseif(inside)
      list(APPEND result "${line}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Help text as roff, kept as it is printed.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # Quotes as typed, not as typographic ones.
  string(REPLACE "'" "\\(aq" text "${text}")
  string(REPLACE "`" "\\(ga" text "${text}")
  # A line may not start with a control character.
  string(PREPEND text "\n")
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  set(${out} ".nf${text}.fi\n" PARENT_SCOPE)
endfunction()

# What an option's value is, for completion, from its type and description
# in the help ("TEXT:DIR", "FORMAT:{text,json,junit}", "... to this PNG file"):
# dir, words:a,b,c, png, toml, file, or none (a number, a token, a pattern).
# A folder is "TEXT:DIR" or an option whose description speaks of one.
function(value_kind out text)
  if(text MATCHES ":DIR" OR text MATCHES "folder")
    set(kind dir)
  elseif(text MATCHES ":{([a-z0-9_,-]+)}")
    set(kind "words:${CMAKE_MATCH_1}")
  elseif(text MATCHES "PNG")
    set(kind png)
  elseif(text MATCHES "TOML")
    set(kind toml)
  elseif(text MATCHES "^ FILE" OR text MATCHES "this file")
    set(kind file)
  else()
    set(kind none)
  endif()
  set(${out} "${kind}" PARENT_SCOPE)
endfunction()

help(main)
section(global_lines "${main}" "Options:")
set(global_options "")
foreach(line IN LISTS global_lines)
  if(line MATCHES "^  (-[a-zA-Z],)?(--[a-z][a-z0-9-]*)")
    list(APPEND global_options "${CMAKE_MATCH_2}")
  endif()
endforeach()
section(verb_lines "${main}" "Subcommands:")
set(verbs "")
foreach(line IN LISTS verb_lines)
  if(line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND verbs "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT verbs)
  message(FATAL_ERROR "help_pages.cmake: `panelhost --help` lists no verb")
endif()

set(commands "[COMMANDS]\nEach command has its own \\fB\\-\\-help\\fR.\n")
set(cases "")
foreach(verb IN LISTS verbs)
  help(text ${verb})
  roff_verbatim(verbatim "${text}")
  string(APPEND commands ".SS \"panelhost ${verb}\"\n${verbatim}")

  # An option line: "  -h,--help   ...", "  --set TEXT ...   ...". A value's
  # type follows the names after one space; the description comes after two
  # or more (or on the next lines, more deeply indented).
  section(option_lines "${text}" "Options:")
  set(entries "")
  foreach(line IN LISTS option_lines)
    string(REPLACE ";" "," line "${line}")   # kept out of the lists below
    if(line MATCHES "^  (-[a-zA-Z],)?(--[a-z][a-z0-9-]*)(.*)$")
      list(APPEND entries "${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
    elseif(entries AND line MATCHES "^      +([^ ].*)$")
      list(POP_BACK entries last)
      list(APPEND entries "${last} ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(options "")
  set(valued "")
  set(kinds "")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 rest)
    list(APPEND options "${name}")
    # A flag shows no type, perhaps what it excludes or needs.
    if(rest MATCHES "^ [A-Z]" AND NOT rest MATCHES "^ (Excludes|Needs):")
      list(APPEND valued "${name}")
      value_kind(kind "${rest}")
      list(APPEND kinds "${name}=${kind}")
    endif()
  endforeach()

  # The file arguments: "  FILE TEXT REQUIRED   the gauge module (.gau)";
  # "FILE ..." takes any number.
  section(positional_lines "${text}" "Positionals:")
  set(arguments "")
  set(count 0)
  foreach(line IN LISTS positional_lines)
    if(line MATCHES "^  [A-Z]")
      if(line MATCHES "\\.gau")
        list(APPEND arguments gau)
      endif()
      if(line MATCHES "panel file")
        list(APPEND arguments cfg)
      endif()
      if(line MATCHES "^  [A-Z]+ [^ ]+ \\.\\.\\.")
        set(count 0)
      else()
        math(EXPR count "${count} + 1")
      endif()
    endif()
  endforeach()
  if(positional_lines AND NOT arguments)
    set(arguments file)
  endif()

  foreach(var options valued kinds arguments)
    list(JOIN ${var} " " ${var})
  endforeach()
  string(APPEND cases "        ${verb})\n"
                      "            options=\"${options}\"\n"
                      "            valued=\"${valued}\"\n"
                      "            kinds=\"${kinds}\"\n"
                      "            arguments=\"${arguments}\" count=${count} ;;\n")
endforeach()

file(WRITE "${WORK}/commands.h2m" "${commands}")
file(READ "${H2M}" sections)
file(READ "${GITLAB_CI}" gitlab_job)
roff_verbatim(gitlab_job "${gitlab_job}")
string(REPLACE "@GITLAB_CI_JOB@\n" "${gitlab_job}" sections "${sections}")
file(WRITE "${WORK}/panelhost.h2m" "${sections}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1
          "--name=run and check Flight Simulator gauge modules (.gau) in an emulated 32-bit machine"
          "--include=${WORK}/panelhost.h2m" "--include=${WORK}/commands.h2m"
          "--output=${WORK}/panelhost.1" "${PANELHOST}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help_pages.cmake: help2man failed (${rc})")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c "${WORK}/panelhost.1"
  OUTPUT_FILE "${MAN_OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help_pages.cmake: gzip failed (${rc})")
endif()

list(JOIN verbs " " VERBS)
list(JOIN global_options " " GLOBAL_OPTIONS)
set(CASES "${cases}")
configure_file("${COMPLETION_TEMPLATE}" "${COMPLETION_OUT}" @ONLY)
