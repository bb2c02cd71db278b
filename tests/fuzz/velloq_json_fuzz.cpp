// velloq.json, the provider and model file, read from its text.
#include "fuzz_support.h"
#include "runtime/config/velloq_config.h"

VELQ_FUZZ_TARGET(velloq_json) {
  (void)runtime::config::parse_velloq_json_str_with_label(velq_fuzz::as_text(data, size), "velloq.json");
  return 0;
}
