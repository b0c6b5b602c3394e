# Runs at install time: lays out config/ and the systemd unit with the final prefix filled in.
cmake_policy(VERSION 3.25)
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(ZT_PREFIX "${CMAKE_INSTALL_PREFIX}")

function(give path)
  if(give_away)
    execute_process(COMMAND chown -h "${ZT_SERVICE_USER}:${service_group}" "${path}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not give ${path} to ${ZT_SERVICE_USER}")
    endif()
  endif()
endfunction()

# A reinstall naming another user: everything the earlier user owned goes to the new one, or the new
# user could neither write config/ nor append to the logs. chown -R follows no link.
set(user_parts config temp notify imdata/user log run.pid ztprocess.log crash.log)
if(NOT previous_user STREQUAL "")
  message(STATUS "Handing over from ${previous_user} to ${ZT_SERVICE_USER}: config/, temp/, notify/, "
                 "imdata/user/, log/, run.pid, ztprocess.log and crash.log of ${root}, with what they hold")
  foreach(part ${user_parts})
    if(EXISTS "${root}/${part}" OR IS_SYMLINK "${root}/${part}")
      execute_process(COMMAND chown -R -P "${ZT_SERVICE_USER}:${service_group}" "${root}/${part}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not give ${root}/${part} to ${ZT_SERVICE_USER}")
      endif()
    endif()
  endforeach()
endif()

file(MAKE_DIRECTORY "${root}/config")
file(CHMOD "${root}/config" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
give("${root}/config")

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE staging OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mktemp -d failed")
endif()
# name -> mode; 600 where the file holds a secret
foreach(entry mysql.ini:600 server.ini:600 ztlogin.ini:644 ztkernel.ini:644 ztpush.ini:644 default.ini:644
              remote.ini:644)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 mode)
  set(target "${root}/config/${name}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Kept: ${target}")
    continue()
  endif()
  if(EXISTS "${ZT_DIST_DIR}/config/${name}.in")
    configure_file("${ZT_DIST_DIR}/config/${name}.in" "${staging}/${name}" @ONLY)
  else()
    configure_file("${ZT_DIST_DIR}/config/${name}" "${staging}/${name}" COPYONLY)
  endif()
  # noclobber: a file that appeared meanwhile is kept as well.
  execute_process(COMMAND ${as_user} sh -c "umask 077 && set -C && cat >\"$1\" && chmod $2 \"$1\"" sh
                          "${target}" "${mode}"
                  INPUT_FILE "${staging}/${name}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not write ${target}")
  endif()
  message(STATUS "Installing: ${target}")
endforeach()
file(REMOVE_RECURSE "${staging}")

# systemd reads the unit as root: root may link it only where root alone can change it. A user's own
# installation offers a copy for root to install instead.
# The commands of the comment as an operator copies them into a shell.
set(unit_file "${ZT_PREFIX}/ztprocess.service")
if(NOT unit_file MATCHES "^[A-Za-z0-9_./+,:@%=-]+$")
  set(unit_file "'${unit_file}'")
endif()
if(installer STREQUAL "root" OR NOT "$ENV{DESTDIR}" STREQUAL "")
  set(ZT_UNIT_HOWTO "#   systemctl link ${unit_file} && systemctl enable --now ztprocess")
else()
  set(ZT_UNIT_HOWTO
      "# This file belongs to ${installer}, who may change it: root never links it, but installs a copy of\n"
      "# its own after reading it (User=${ZT_SERVICE_USER}, nothing else changed):\n"
      "#   install -o root -g root -m 0644 ${unit_file} /etc/systemd/system/ztprocess.service\n"
      "#   systemctl daemon-reload && systemctl enable --now ztprocess")
  string(JOIN "" ZT_UNIT_HOWTO ${ZT_UNIT_HOWTO})
endif()
# The prefix as each line of the unit reads it (install_user.cmake refused what systemd cannot take):
# a % would be a specifier, and a blank splits a command line or a list of paths unless quoted.
string(REPLACE "%" "%%" ZT_UNIT_PATH "${ZT_PREFIX}")
set(ZT_UNIT_QUOTE "")
if(ZT_PREFIX MATCHES " ")
  set(ZT_UNIT_QUOTE "\"")
endif()
configure_file("${ZT_DIST_DIR}/ztprocess.service.in" "${root}/ztprocess.service" @ONLY)
message(STATUS "Installing: ${root}/ztprocess.service (runs as ${ZT_SERVICE_USER})")
if(NOT installer STREQUAL "root" AND "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "${root}/ztprocess.service belongs to ${installer}: for systemd, root installs a copy of "
                 "it (install -o root -g root -m 0644 ... /etc/systemd/system/), never a link; see the README")
endif()

# The folders and the files in the installation folder that the programs write: ztprocess's log and
# run.pid, the kernel's crash.log. They exist beforehand, so the folder itself can stay root's.
foreach(dir temp notify imdata/user log)
  file(MAKE_DIRECTORY "${root}/${dir}")
  give("${root}/${dir}")
endforeach()
# The downloads in temp/ hold users' history: the service user's alone.
if(NOT IS_SYMLINK "${root}/temp")
  file(CHMOD "${root}/temp" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
foreach(name run.pid ztprocess.log crash.log)
  if(NOT EXISTS "${root}/${name}" AND NOT IS_SYMLINK "${root}/${name}")
    file(TOUCH "${root}/${name}")
  endif()
  give("${root}/${name}")
endforeach()

# A packaging run (DESTDIR) must not bake one key into every machine: the unit sets it at first start.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND ${as_user} "${root}/set-server-key" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "set-server-key failed")
  endif()
endif()
if(give_away)
  message(STATUS "${ZT_SERVICE_USER} owns config/, temp/, notify/, imdata/user/, log/, run.pid, "
                 "ztprocess.log and crash.log of ${root}; root owns the rest")
endif()
