// The leak baseline: every site's figures at one moment, kept beside the
// tracker's table by site id, so that the pages can show what grew since
// (live now minus live at the baseline), and the page and switch behind the
// console's "Set baseline" action.
#pragma once

#include <time.h>

#include "io/servlet.hpp"
#include "leak/leak_views.hpp"

namespace qvprof QVPROF_API {

struct LeakGrowth {
  long live_bytes;
  long live_count;
  long alloc_bytes;
  long alloc_count;
};

class LeakBaseline {
 public:
  // Keeps every site's figures now; false (and the old baseline kept) when
  // tracking has no table.
  static bool take();
  static void drop();
  // When the baseline was taken; 0 when there is none.
  static time_t taken_at();
  // What the site gained since the baseline. A site that came later, or
  // whose slot now holds another stack, grew by all it has.
  static LeakGrowth growth(const LeakSiteCopy& site);
};

// Sets the baseline, then back to the page the request came from.
class SetLeakBaselineServlet : public Servlet {
 public:
  SetLeakBaselineServlet() : Servlet(0, Privilege(1, true)) {}
  void service(Request* request, Response* response) override;
};

// The leak page: the tracker's report, then, once a baseline is set, the
// "leak-growth" element: the baseline's time and the page of sites (same
// type, filter, start and stride) with their growth, sorted by the page's key
// or, with sort 8 and 9, by growth in bytes and in count.
class LeakSitesPageServlet : public Servlet {
 public:
  static constexpr int SORT_GROWTH_BYTES = 8;
  static constexpr int SORT_GROWTH_COUNT = 9;

  explicit LeakSitesPageServlet(Servlet* report)
      : Servlet(report->flags(), report->required_privilege()), _report(report) {}
  void service(Request* request, Response* response) override;

 private:
  Servlet* _report;
};

// The tracker's text report followed by a line that names the baseline.
class LeakSitesTextPageServlet : public Servlet {
 public:
  explicit LeakSitesTextPageServlet(Servlet* report)
      : Servlet(report->flags(), report->required_privilege()), _report(report) {}
  void service(Request* request, Response* response) override;

 private:
  Servlet* _report;
};

}  // namespace QVPROF_API
