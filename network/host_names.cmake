# The appliance's rule for a host name: one label of 1 to 63 letters, digits
# and hyphens, not beginning or ending with a hyphen; a public host name is
# such labels joined by dots, at most 253 characters. CMake's regular
# expressions have no counted repeats, so the lengths are checked apart.

function(quor_is_host_label text out)
  string(LENGTH "${text}" length)
  set(ok FALSE)
  if(length GREATER 0 AND length LESS_EQUAL 63 AND
     text MATCHES "^[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?$")
    set(ok TRUE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(quor_is_dns_name text out)
  string(LENGTH "${text}" length)
  set(ok FALSE)
  # Only these characters, so that splitting at the dots makes a list of
  # exactly the labels (no ";" or "[" to read as list syntax).
  if(length LESS_EQUAL 253 AND text MATCHES "^[-.A-Za-z0-9]+$" AND NOT text MATCHES "(^\\.|\\.\\.|\\.$)")
    set(ok TRUE)
    string(REPLACE "." ";" labels "${text}")
    foreach(label IN LISTS labels)
      quor_is_host_label("${label}" label_ok)
      if(NOT label_ok)
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# cmake -P this file: exits 0 when the environment's QUOR_NAME is a host
# name, 1 when not (QUOR_RULE=dns: a public host name).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if("$ENV{QUOR_RULE}" STREQUAL "dns")
    quor_is_dns_name("$ENV{QUOR_NAME}" ok)
  else()
    quor_is_host_label("$ENV{QUOR_NAME}" ok)
  endif()
  if(NOT ok)
    message(FATAL_ERROR "not a host name")
  endif()
endif()
