// The console's figures for Prometheus: "/metrics" in the text exposition
// format (version 0.0.4) with the standard process_* set, the console's
// listener, the leak tracker's totals per kind, and whatever the host
// registers. Series are few and fixed (nothing per leak site), so a scrape
// stays cheap however much the tracker holds.
#pragma once

#include <string>
#include <vector>

#include "io/servlet.hpp"

namespace qvprof QVPROF_API {

class Metrics {
 public:
  // Reads one figure; called on every scrape from a console worker, with the
  // registry locked: a reader must not register series itself.
  typedef double (*Reader)(void* context);
  // Label pairs of a series: {"name", "value", ..., nullptr}; null for none.
  typedef const char* const* Labels;

  // A series of a gauge or counter family; series of one name share the
  // help text and kind given first. A counter's name ends in "_total".
  // False (and nothing registered) for a name or label name that Prometheus
  // would refuse, a counter without "_total", a kind other than the one the
  // name has, or a label set the name already has.
  static bool add_gauge(const char* name, const char* help, Labels labels, Reader reader, void* context);
  static bool add_counter(const char* name, const char* help, Labels labels, Reader reader, void* context);

  // The whole exposition: built-in figures, then the registered series.
  static std::string exposition();

  static bool valid_name(const char* name);
  static bool valid_label_name(const char* name);
};

// "/metrics": the exposition as text/plain; version=0.0.4.
class MetricsServlet : public Servlet {
 public:
  MetricsServlet() : Servlet(0, Privilege(1)) {}
  void service(Request* request, Response* response) override;
};

}  // namespace QVPROF_API
