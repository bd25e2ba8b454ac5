/*
 * Returns the page built into the program, a static constant view.
 */
#include "dashboard.h"

std::string_view dashboard_page() {
  static constexpr std::string_view PAGE =
#include "dashboard_page.inc"
      ;
  return PAGE;
}
