// Module entry: start-up and the host's log and fatal-error callbacks.
#include <cerrno>

#include "qv_tall.h"
#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "vmem/vmem.hpp"

extern "C" {

QV_TALL_EXPORT int64_t qv_initialize_tall(qv_tall_configuration_t* config) {
  if (config == nullptr) return fail(EINVAL);
  return VMEM::initialize(config);
}

QV_TALL_EXPORT void qv_set_log_callback_tall(qv_tall_log_callback_t callback, qv_tall_log_level_t level) {
  set_log_callback(callback, level);
}

QV_TALL_EXPORT void qv_set_report_and_die_callback_tall(qv_tall_report_and_die_callback_t callback) {
  set_report_and_die_callback(callback);
}

}  // extern "C"
