#pragma once
// The models area logs under one target, whichever of its files writes.
#include "platform/log.h"

namespace kesu::models_detail {

inline spdlog::logger& models_log() { return log_target("kesu_ovel_lib::models::manager"); }

}  // namespace kesu::models_detail
