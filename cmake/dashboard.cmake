# The dashboard page built into the program, which serves it with
# --peer-detail: generated/dashboard_page.inc holds web/dashboard.html as one
# raw string literal. Worked out at configure time; a change of the page makes
# the build configure again.
set(pim_dashboard "${PROJECT_SOURCE_DIR}/web/dashboard.html")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pim_dashboard}")
file(READ "${pim_dashboard}" pim_dashboard_html)
string(FIND "${pim_dashboard_html}" ")pim-page\"" pim_dashboard_end)
if(NOT pim_dashboard_end EQUAL -1)
  message(FATAL_ERROR "web/dashboard.html holds the end of its own literal, )pim-page\"")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/generated/dashboard_page.inc.new"
     "R\"pim-page(${pim_dashboard_html})pim-page\"\n")
# Rewritten only when the page changed, so that nothing else is rebuilt.
configure_file("${PROJECT_BINARY_DIR}/generated/dashboard_page.inc.new"
               "${PROJECT_BINARY_DIR}/generated/dashboard_page.inc" COPYONLY)
