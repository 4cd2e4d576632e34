# Draws the preview pictures of the three gauges and of the shipped panel
# with panelhost.
#   cmake -DPANELHOST=... -DDIST_DIR=... -DOUT_DIR=... -DWORK_DIR=... -P previews.cmake
# OUT_DIR gets the pictures alone; what the drawing itself needs (the stamp
# of the last drawing, an empty library folder) stays in WORK_DIR, a
# folder of the build.
# With -DGOLDEN_DIR=DIR every picture is also compared with DIR/NAME.png
# (panelhost's --expect; a mismatch leaves OUT_DIR/NAME.diff.png and fails
# once all are drawn); with -DGOLDEN_DIR=DIR -DUPDATE=ON the goldens are
# written instead (scripts/update-goldens.sh).
foreach(var PANELHOST DIST_DIR OUT_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "previews.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}" "${WORK_DIR}")
# Where earlier builds kept them.
file(REMOVE "${OUT_DIR}/.drawn")
file(REMOVE_RECURSE "${OUT_DIR}/.no-libraries")
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(panel_file "${source_dir}/aircraft/panel.cfg")

# Nothing to do when the last drawing is newer than everything it comes from
# (goldens are always compared).
set(stamp "${WORK_DIR}/drawn.stamp")
set(up_to_date TRUE)
foreach(input "${PANELHOST}" "${CMAKE_CURRENT_LIST_FILE}" "${DIST_DIR}/QV_VornVA.gau"
              "${DIST_DIR}/QV_Vorn_GearCtrls.gau" "${DIST_DIR}/QV_VornGenerWng.gau" "${panel_file}")
  if(NOT EXISTS "${stamp}" OR "${input}" IS_NEWER_THAN "${stamp}")
    set(up_to_date FALSE)
  endif()
endforeach()
if(up_to_date AND NOT DEFINED GOLDEN_DIR)
  return()
endif()
file(REMOVE "${stamp}")
set(mismatches "")
# An empty library folder: previews never depend on a sound library being found.
set(no_libs "${WORK_DIR}/no-libraries")
file(MAKE_DIRECTORY "${no_libs}")

# panelhost(NAME OUTPUT_OPTION ARGS...): draws OUT_DIR/NAME.png (and checks
# or updates its golden).
function(panelhost name output)
  set(golden_args "")
  if(DEFINED GOLDEN_DIR AND UPDATE)
    set(golden_args --expect "${GOLDEN_DIR}/${name}.png" --update)
  elseif(DEFINED GOLDEN_DIR)
    set(golden_args --expect "${GOLDEN_DIR}/${name}.png" --diff "${OUT_DIR}/${name}.diff.png")
  endif()
  execute_process(COMMAND "${PANELHOST}" ${ARGN} --library-dir "${no_libs}" ${output} "${OUT_DIR}/${name}.png"
                          ${golden_args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 1 AND DEFINED GOLDEN_DIR AND NOT UPDATE)
    set(mismatches "${mismatches}${err}" PARENT_SCOPE)
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "panelhost ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

# Volts-amperes meter: volts 0, 20 and 40 with the gate open and shut, the
# amps needle at -20, 0 and 60 alongside.
set(va "${DIST_DIR}/QV_VornVA.gau")
foreach(pair "0;-20" "20;0" "40;60")
  list(GET pair 0 volts)
  list(GET pair 1 amps)
  panelhost(va_volts${volts}_amps${amps}_gate_open --png
            run "${va}" --set 566=1 --set 364=0 --set 752=${volts} --set 762=${amps})
  panelhost(va_volts${volts}_amps${amps}_gate_shut --png
            run "${va}" --set 566=0 --set 364=0 --set 752=${volts} --set 762=${amps})
endforeach()
panelhost(va_volts_sweep --png sweep "${va}" --token 752 --from 0 --to 40 --steps 9 --set 566=1)
panelhost(va_amps_sweep --png sweep "${va}" --token 762 --from -20 --to 60 --steps 9)

# Gear lamps: every state of each window (red below 15000, none at exactly
# 15000 or NaN, green above), left and right together.
set(gear "${DIST_DIR}/QV_Vorn_GearCtrls.gau")
foreach(left "red;0" "off;15000" "green;15001")
  list(GET left 0 left_name)
  list(GET left 1 left_value)
  foreach(right "red;0" "off;15000" "green;15001")
    list(GET right 0 right_name)
    list(GET right 1 right_value)
    panelhost(gear_left_${left_name}_right_${right_name} --png
              run "${gear}" --set 333=${left_value} --set 334=${right_value})
  endforeach()
endforeach()
panelhost(gear_left_nan_right_nan --png run "${gear}" --set 333=nan --set 334=nan)

# Generator lamp: dark (566 = 1) and lit (566 = 0).
set(gen "${DIST_DIR}/QV_VornGenerWng.gau")
panelhost(generator_dark --png run "${gen}" --set 566=1)
panelhost(generator_lit --png run "${gen}" --set 566=0)

# The shipped panel (aircraft/panel.cfg) with the modules of DIST_DIR: the
# generator on line (the volts needle at 28 V, the lamp dark), amps at 20,
# the left gear down and locked (green), the right one in transit (no lamp).
panelhost(panel --png panel "${panel_file}" --module-dir "${DIST_DIR}" --set 566=1 --set 364=0
          --set 752=28 --set 762=20 --set 333=20000 --set 334=15000)

if(mismatches)
  message(FATAL_ERROR "Pictures that differ from their goldens in ${GOLDEN_DIR}:\n${mismatches}")
endif()
file(TOUCH "${stamp}")
if(DEFINED GOLDEN_DIR AND UPDATE)
  message(STATUS "Wrote the goldens into ${GOLDEN_DIR}")
elseif(DEFINED GOLDEN_DIR)
  message(STATUS "Every preview matches its golden in ${GOLDEN_DIR}")
else()
  message(STATUS "Drew the gauge previews into ${OUT_DIR}")
endif()
