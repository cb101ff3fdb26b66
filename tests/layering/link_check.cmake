# vantro_check_layer_links(TABLE rows... CASES rows...)
#
# Refuses, at configure time, a library of the layering table that links a library of a higher
# layer, or one a row of the cases names for it. It reads what each library links, public and
# private (LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES), so a private upward dependency, which no
# include probe sees, is refused too. The rows are those of VANTRO_LAYERING_TABLE ("layer|target|
# short name|header") and VANTRO_LAYERING_CASES ("library|short name|header short name|header|
# expectation").
function(vantro_check_layer_links)
  cmake_parse_arguments(ARG "" "" "TABLE;CASES" ${ARGN})
  set(libraries)
  foreach(row IN LISTS ARG_TABLE)
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 layer)
    list(GET f 1 library)
    list(GET f 2 short)
    set(layer_of_${library} ${layer})
    set(library_of_${short} ${library})
    list(APPEND libraries ${library})
  endforeach()
  foreach(row IN LISTS ARG_CASES)
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 library)
    list(GET f 2 header_short)
    list(APPEND forbidden_${library} ${library_of_${header_short}})
  endforeach()

  set(violations)
  foreach(library IN LISTS libraries)
    set(linked)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${library} ${property})
      if(items)
        list(APPEND linked ${items})
      endif()
    endforeach()
    # Every name in an item counts, inside generator expressions too ($<LINK_ONLY:name>).
    set(deps)
    foreach(item IN LISTS linked)
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+" names "${item}")
      foreach(name IN LISTS names)
        if(DEFINED layer_of_${name} AND NOT name STREQUAL library)
          list(APPEND deps ${name})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      if(layer_of_${dep} GREATER layer_of_${library})
        list(APPEND violations
             "${library} (layer ${layer_of_${library}}) links ${dep} (layer ${layer_of_${dep}})")
      elseif(dep IN_LIST forbidden_${library})
        list(APPEND violations "${library} links ${dep}, which the layering cases keep from it")
      endif()
    endforeach()
  endforeach()

  if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layering: libraries link what their layer may not use:\n  ${text}\n"
                        "Link only libraries of lower layers (tests/layering/CMakeLists.txt); move shared code "
                        "down, or let the higher library implement an interface the lower one owns.")
  endif()
endfunction()
