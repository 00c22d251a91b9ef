/*
 * Binds the local and remote labels of the shared ROUTES gauge, each on first use, and hands out
 * lasting references.
 */
#include "babel_proto/node/metrics.h"

namespace zelto::babel_proto::babel_metrics {

const MetricsGauge& local_routes() {
  static const MetricsGauge g = ROUTES.with_labels({zelto::metrics::Label("type", "local")});
  return g;
}

const MetricsGauge& remote_routes() {
  static const MetricsGauge g = ROUTES.with_labels({zelto::metrics::Label("type", "remote")});
  return g;
}

}  // namespace zelto::babel_proto::babel_metrics
