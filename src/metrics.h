// The Prometheus text exposition (format 0.0.4) of the node's counts and
// gauges. The status thread writes it for a GET of /metrics; a pure function
// of its arguments, taking no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "counters.h"

// The values besides the counts, read when the metrics are asked for.
struct MetricsGauges {
  std::size_t peers = 0;           // entries in the table
  std::size_t peers_capacity = 0;  // the most it holds
  float ram = 0.0f;                // this node's own figure, gigabytes
  float total_ram = 0.0f;          // the document's total, gigabytes
  std::string_view version;
  double start_time_seconds = 0.0;  // since the Unix epoch
};

// The whole exposition: every family with its HELP and TYPE lines, every
// labelled series present (at 0 until counted), the ram figures in bytes
// (the node's gigabytes are 1024^3 bytes), the total NaN where the document
// writes null. Values are written so that a reader gets back the same
// 64-bit float.
std::string metrics_text(const CounterSnapshot& counts,
                         const MetricsGauges& gauges);
